#pragma once

// The gate every store runs before it writes a signed identity occurrence revocation: the typed
// keys and instants must be the ones the envelope signs (instants compared exactly), the
// attester must be registered and must have signed the envelope's RFC 8785 bytes with both halves
// of its key, and it must act for the identity (the identity itself, an active occurrence of it,
// or a node it owns). `reason` and `witness_set` are not part of the signed claims compared here.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held.

namespace fenra::records {
struct SignedIdentityOccurrenceRevocation;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Throws FederationError: invalid argument for a missing, unreadable or diverging envelope member
// or an envelope without canonical bytes; signature-invalid for an unregistered attester, a
// signature that does not verify against its registered keys, or a signer that does not act for
// the identity. Directory failures pass unchanged. Nothing is written.
void admit_signed_identity_occurrence_revocation(
    const FederationDirectory& directory,
    const records::SignedIdentityOccurrenceRevocation& offered);

}  // namespace fenra::federation::admission
