#pragma once

// The typed apply of a replicated attestation: decide before any write whether the offer is
// new, a re-offer of the held row or a same-id conflict; write only what is new, through the
// attestation write path with every admission gate; count a uniqueness failure of the store as
// a refusal instead of raising it; recognize a structural composer the write absorbed; and after
// admitting an owner binding re-wrap this node's key epochs to the bound device. Refusals are
// outcomes, so a loop applying a stream of offers stays total; only lookup, gate and storage
// failures that are not duplicate writes throw records::FederationError.
//
// Written once over FederationDirectory. The lookup and the write are separate store calls with
// no lock between them: a concurrent writer of the same id in between meets the store's unique
// key and is answered as refused "store_conflict".

#include <functional>
#include <optional>
#include <string_view>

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

// Runs the re-wrap; a FederationError is logged at WARN under fenra_persist::federation (fields
// error, owner, device) and dropped, so the admitted write it follows never fails because of it.
void rewrap_after_admit(const RewrapToNewRecipient& rewrap, std::string_view owner_key_id,
                        std::string_view device_key_id);

// The verdict on an offer against the row held under its id, before anything is written:
// inserted when none is held; unchanged when the offer, its envelope made storage-stable, has
// the held row's persist_row_hash; "already_present_identical" when content hash, attester and
// scrub key agree and the envelope truly hashes to that content hash; otherwise
// "conflicting_attestation". Throws the storage-stability and canonicalization refusals.
records::ReplicatedAttestationOutcome settle_replicated_attestation(
    const std::optional<records::Attestation>& held, const records::Attestation& incoming);

// The apply on `directory`: written with origin Synced{peer} when `authenticated_peer_key_id`
// is given, Direct otherwise; the owner-binding re-wrap goes to the directory's
// rewrap_to_new_recipient. A directory without the held-row lookup (its unsupported-operation
// answer) has every offer written through the write path.
records::ReplicatedAttestationOutcome apply_replicated_attestation_core(
    const FederationDirectory& directory, records::SignedAttestation attestation,
    std::optional<std::string_view> authenticated_peer_key_id);

}  // namespace fenra::federation::roster
