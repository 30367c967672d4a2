#pragma once

// The typed apply of a replicated attestation: decide before any write whether the offer is
// new, a re-offer of the held row or a same-id conflict; write only what is new; count a
// uniqueness failure of the store as a refusal instead of raising it; recognize a structural
// composer the write absorbed; and after admitting an owner binding re-wrap this node's key
// epochs to the bound device. Refusals are outcomes, so a loop applying a stream of offers stays
// total; only lookup and storage failures that are not conflicts throw records::FederationError.
//
// Written once over FederationDirectory. The lookup and the write are separate store calls with
// no lock between them: a concurrent writer of the same id in between surfaces as a store
// conflict and is answered as refused "store_conflict".

#include <functional>
#include <string_view>

#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// Re-keys and re-wraps the owner's content to a recipient that may newly read it; throws
// records::FederationError on failure.
using RewrapToNewRecipient =
    std::function<void(std::string_view owner_key_id, std::string_view recipient_key_id)>;

// True for the conflict kind, and for a backend error whose message carries "UNIQUE constraint",
// "duplicate key" or "SQLSTATE 23505" (exact case).
bool is_store_conflict_error(const records::FederationError& error);

// Runs the re-wrap; a failure is logged at WARN under fenra_persist::federation and dropped, so
// the admitted write it follows never fails because of it.
void rewrap_after_admit(const RewrapToNewRecipient& rewrap, std::string_view owner_key_id,
                        std::string_view device_key_id) noexcept;

records::ReplicatedAttestationOutcome apply_replicated_attestation_with_origin(
    const FederationDirectory& directory, const records::SignedAttestation& offer,
    const AttestationWriteOrigin& origin, const RewrapToNewRecipient& rewrap);

}  // namespace fenra::federation::roster
