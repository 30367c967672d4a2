#pragma once

// What this node tells the federation about itself once its Edge exists: the hybrid-signed
// Reticulum transport-tier binding of its key (the signed transport destination by which peers
// attribute its frames with a post-quantum signature) and its signed self identity occurrence
// (the node as an occurrence of itself, carrying its Reticulum destination and the
// self-encryption public keys derived from the sealed federation seed, through which peers
// resolve the node and seal to it).
//
// Neither ever fails its caller: every skip and failure is logged (target
// fenra_server::compose, each event with the field key_id) and the boot goes on; nothing is
// retried within a call, the next boot publishes again.
//
// Blocking: the signing, the sealed-store read and the directory's admission-gated writes block
// the calling thread (the serve thread at boot). No state of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::keyring {
class SecureBlobStorage;
}
namespace fenra::verify {
class FederationSigner;
}

namespace fenra::server::boot {

// The Edge's Reticulum transport as the publications see it; absent on an Edge without one.
struct ReticulumTransportKeys {
  std::array<std::uint8_t, 16> destination{};  // the named destination ("fenra" / "edge")
  // X25519 public key (bytes 0..31) then Ed25519 public key (bytes 32..63).
  std::array<std::uint8_t, 64> public_keys{};
};

// The transport-destination row of kind "reticulum" for `node_key_id` (destination in lower-case
// hex, both transport keys in padded base64, provenance "rooted", epoch 0, asserted now), signed
// over its canonical JSON by `signer` and handed to the directory's authenticated admission.
// The directory's outcome (a refusal included) is logged with the publication.
void publish_self_transport_destination(const std::string& node_key_id,
                                        const federation::FederationDirectory& directory,
                                        const std::optional<ReticulumTransportKeys>& transport,
                                        const verify::FederationSigner& signer);

// The same with the signer chosen by `choose_signer`, called once the envelope is built (never
// without a transport); a null answer ends the publication, `choose_signer` having logged why.
void publish_self_transport_destination(
    const std::string& node_key_id, const federation::FederationDirectory& directory,
    const std::optional<ReticulumTransportKeys>& transport,
    const std::function<std::shared_ptr<const verify::FederationSigner>()>& choose_signer);

// The self identity occurrence of `key_id` (identity, occurrence and attester all `key_id`,
// device class "agent"): the destination hash recomputed from the transport keys, the
// self-encryption public keys read from `sealed_store`'s "ed25519.seed", the envelope signed by
// `signer` and written through the directory's admission.
void publish_self_identity_occurrence(const std::string& key_id,
                                      const federation::FederationDirectory& directory,
                                      const std::optional<ReticulumTransportKeys>& transport,
                                      const keyring::SecureBlobStorage& sealed_store,
                                      const verify::FederationSigner& signer);

}  // namespace fenra::server::boot
