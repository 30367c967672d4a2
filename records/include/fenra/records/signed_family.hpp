#pragma once

// A family record as it travels and is served: the record, its authority's hybrid signature,
// further co-signatures and, for a version that replaces an earlier one, the quorum's proof.
// The wrapper does not judge whether it is signed: `put_family` verifies the authority's
// signature and refuses a family that carries none.

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/family.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::records {

// Fields in their wire order.
struct SignedFamily {
  Family family;
  std::string authority_key_id;                    // may be empty as read; always written
  std::string scrub_signature_classical;           // Ed25519 half; may be empty as read
  std::optional<std::string> scrub_signature_pqc;  // ML-DSA-65 half, bound over the classical
  std::optional<GroupSupersedeProof> supersede_proof;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const SignedFamily&) const = default;
};

}  // namespace fenra::records
