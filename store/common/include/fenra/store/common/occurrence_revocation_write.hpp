#pragma once

// What every store's signed occurrence revocation write does before it touches a row: the
// held-record settlement, the admission of the signed record, the store's own row hash and the
// compact JSON texts of the columns. Then each store inserts the revocation and, in the same
// unit, retires the revoked occurrence's unsigned, unretired Reticulum route (a signed route is
// never retired here), stamping both with fresh serve positions.
//
// One revocation per (identity, occurrence) pair on every store: a second, different revocation
// of a held pair is refused (the relational stores' primary key; memory the same text), so no
// store replaces the revocation another store would keep.
//
// Pure apart from the directory reads: no state, no lock, the caller's thread.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The kind word of an occurrence revocation in the stores' insert refusals.
inline constexpr std::string_view kOccurrenceRevocationLabel = "identity_occurrence_revocation";
// The route kind a revocation retires.
inline constexpr std::string_view kRetiredRouteKind = "reticulum";

struct SignedOccurrenceRevocationWrite {
  records::IdentityOccurrenceRevocation row;  // with the store's row hash
  std::string attesting_key_id;
  std::string witness_set_json;
  std::string signed_envelope_json;
  std::string signature_json;
};

// None when the offer is already held; else the prepared write. Throws the settlement's and the
// admission's FederationErrors unchanged; a column that cannot be written is the backend error
// "witness_set encode: {}", "signed_envelope: {}" or "signature: {}".
std::optional<SignedOccurrenceRevocationWrite> admit_offered_occurrence_revocation(
    const federation::FederationDirectory& directory,
    const records::SignedIdentityOccurrenceRevocation& offered);

// The memory store's refusal of a second revocation of a held pair, worded as the relational
// stores' insert refusal: "insert identity_occurrence_revocation: ... already holds a revocation
// of (identity, occurrence)".
records::FederationError occurrence_revocation_held(std::string_view identity_key_id,
                                                    std::string_view occurrence_key_id);

// The signed wire index key: {"identity_key_id":...,"occurrence_key_id":...}.
std::string occurrence_revocation_record_key(const records::IdentityOccurrenceRevocation& row);

}  // namespace fenra::store
