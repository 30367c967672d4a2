#pragma once

// What every store's put_revocation does before it writes: the held-record settlement (an offer
// held byte for byte is done), the admission of the federation layer, and, once the store has
// read the latest scrub instant it holds for the subject, the anti-rollback and history-bound
// rules and the store's own row hash. One rule for the three stores; only the reads, the write
// and its serve position differ.
//
// Pure apart from the directory reads: no state, no lock, the caller's thread.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
struct AdmissionGate;
}  // namespace fenra::federation

namespace fenra::store {

// The kind word of a revocation in the stores' insert refusals.
inline constexpr std::string_view kRevocationLabel = "revocation";

// None when the offer is already held; else the admitted revocation (its envelope in stored
// form). Throws the settlement's and the admission's FederationErrors unchanged.
std::optional<records::Revocation> admit_offered_revocation(
    const federation::FederationDirectory& directory, const records::SignedRevocation& offered,
    const federation::AdmissionGate* trust_gate, base::Instant now);

// The rules after the store's anti-rollback read: RevocationRollback unless `held_scrub` (the
// latest stored scrub instant of the subject) is strictly earlier than the offered one, then the
// history bound; on success `revocation` carries the recomputed persist_row_hash.
void finish_revocation_row(records::Revocation& revocation,
                           std::optional<base::Instant> held_scrub);

// The signed wire index key: {"revocation_id":...,"revoked_key_sha256_ed25519_raw":...}.
std::string revocation_record_key(const records::Revocation& revocation);

}  // namespace fenra::store
