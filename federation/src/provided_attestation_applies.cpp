// The interface's own bodies of the two replicated attestation applies: the typed pre-write
// apply on the backend they were invoked on, unchanged for SQLite, PostgreSQL and memory. A
// proxy that forwards the applies to another directory overrides both.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/attestation_apply.hpp"

namespace fenra::federation {

records::ReplicatedAttestationOutcome FederationDirectory::apply_replicated_attestation_synced(
    const records::SignedAttestation& attestation,
    std::string_view authenticated_peer_key_id) const {
  return roster::apply_replicated_attestation_core(*this, attestation, authenticated_peer_key_id);
}

records::ReplicatedAttestationOutcome FederationDirectory::apply_replicated_attestation(
    const records::SignedAttestation& attestation) const {
  return roster::apply_replicated_attestation_core(*this, attestation, std::nullopt);
}

}  // namespace fenra::federation
