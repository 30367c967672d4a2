#pragma once

// Who signed a group's roster changes: the group row's own authority, and for every widening
// and every revocation row the member it concerns, when it takes effect and the keys that
// signed it.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct RosterSigner {
  std::string member_key_id;  // the member added (widening) or removed (revocation)
  base::Instant effective_at;
  std::optional<std::string> authority_key_id;  // the change's signer
  std::vector<std::string> cosigner_key_ids;    // in the order of the change's cosignatures

  bool operator==(const RosterSigner&) const = default;
};

struct RosterSigners {
  std::optional<std::string> record_authority_key_id;  // the group row's own authority
  std::vector<RosterSigner> widening_signers;          // one per widening row
  std::vector<RosterSigner> revocation_signers;        // one per revocation row

  bool operator==(const RosterSigners&) const = default;
};

}  // namespace fenra::records
