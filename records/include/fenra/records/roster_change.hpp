#pragma once

// The records a roster change is made of, common to families and communities: the member to
// admit (and the entry type of an active roster), the authority proof of an addition, and how a
// member leaves. Signatures are carried as text and never decoded or checked here; whether an
// authorization is enough is the engine's decision.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::records {

struct RosterMember {
  std::string key_id;
  base::Instant joined_at;
  // Free text to this record; a family's or community's member role passes through unchanged.
  std::optional<std::string> role;

  bool operator==(const RosterMember&) const = default;
};

// The authority's hybrid signature over the canonical JSON of the signing envelope of the grown
// group record (the record with the new member included), and further cosignatures over it.
struct AdmitSpec {
  std::string authority_key_id;           // empty when absent
  std::string scrub_signature_classical;  // empty when absent
  std::optional<std::string> scrub_signature_pqc;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const AdmitSpec&) const = default;
};

// A removal. It goes to an append-only revocation table and holds from `effective_at`, which
// may lie in the future.
struct RevokeSpec {
  base::Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;   // key ids
  std::string authority_key_id;           // empty when absent, never none
  std::string scrub_signature_classical;  // empty when absent, never none
  std::optional<std::string> scrub_signature_pqc;

  bool operator==(const RevokeSpec&) const = default;
};

}  // namespace fenra::records
