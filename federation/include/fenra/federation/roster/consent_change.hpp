#pragma once

// The attestation write every store backend runs around its admission gate: it
// works out beforehand whether the row changes a consent peer list (a "consent:replication:v1"
// grant naming another key, or a recants / withdraws / supersedes of such a grant by its own
// attester) and, when the gate then stores a new row, re-wraps to the key whose access changed.
// Working out the change never stops the write: a failed lookup is logged and counts as none.

#include <functional>
#include <optional>
#include <string>

#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/federation/roster/attestation_apply.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// The key a row grants replication consent for: the envelope's "for_key_id", else the one inside
// a non-empty "payload" object; none unless "dimension" is exactly "consent:replication:v1", and
// none when the named key is the attester itself.
std::optional<std::string> consent_replication_target(const records::Attestation& row);

// The backend's admission gate: admits and stores the row, answering whether it was already held.
using AdmitAndStoreAttestation = std::function<records::AttestationOutcome(
    const records::SignedAttestation&, const AttestationWriteOrigin&)>;

records::AttestationOutcome put_attestation_with_consent_change(
    const FederationDirectory& directory, const records::SignedAttestation& attestation,
    const AttestationWriteOrigin& origin, const AdmitAndStoreAttestation& admit_and_store,
    const RewrapToNewRecipient& rewrap);

}  // namespace fenra::federation::roster
