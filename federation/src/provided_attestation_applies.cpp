// The interface's own bodies of the two replicated attestation applies: the typed pre-write
// apply on the backend they were invoked on, with the backend's re-wrap hook for a newly
// visible reader. The capsule proxy overrides both and carries them as operations.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/attestation_apply.hpp"

namespace fenra::federation {
namespace {

roster::RewrapToNewRecipient rewrap_through(const FederationDirectory& directory) {
  return [&directory](std::string_view owner_key_id, std::string_view recipient_key_id) {
    directory.rewrap_to_new_recipient(owner_key_id, recipient_key_id);
  };
}

}  // namespace

records::ReplicatedAttestationOutcome FederationDirectory::apply_replicated_attestation_synced(
    const records::SignedAttestation& attestation,
    std::string_view authenticated_peer_key_id) const {
  return roster::apply_replicated_attestation_with_origin(
      *this, attestation, write_origin::Synced{std::string(authenticated_peer_key_id)},
      rewrap_through(*this));
}

records::ReplicatedAttestationOutcome FederationDirectory::apply_replicated_attestation(
    const records::SignedAttestation& attestation) const {
  return roster::apply_replicated_attestation_with_origin(*this, attestation,
                                                          write_origin::Direct{},
                                                          rewrap_through(*this));
}

}  // namespace fenra::federation
