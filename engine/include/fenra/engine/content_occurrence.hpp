#pragma once

// The content-only self occurrence: this node published as an identity occurrence of its owner
// that carries the node's content-KEM public keys (X25519 and ML-KEM-768) and no transport
// binding, so that other nodes can wrap keys for it. A republication keeps the same keys, so
// every grant already wrapped to them still opens.
//
// Blocking: loading (or creating) the content-KEM identity, signing and the directory's gated
// write block the calling thread. No lock is held.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/envelope_signed.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class BlobStorage;
}

namespace fenra::engine {

struct EngineServices;

struct ContentOnlyOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::string x25519_public_b64;
  std::string ml_kem_768_public_b64;
  std::optional<std::string> hardware_attestation;
  std::optional<base::Instant> valid_until;
};

// Builds the occurrence's envelope (attesting_key_id, identity_key_id, occurrence_key_id,
// device_class, encryption_pubkeys, asserted_at = now to the millisecond, valid_until to the
// millisecond or null, hardware_attestation or null) and hybrid-signs its RFC 8785 bytes.
// Throws records::FederationError backend "publish_self_occurrence: sign: {cause}".
records::SignedIdentityOccurrence sign_content_only_occurrence(const records::LocalSigner& signer,
                                                               const ContentOnlyOccurrence& occurrence,
                                                               base::Instant now);

// Publishes the engine's own occurrence under `identity_key_id`: the node's key id as the
// occurrence, the content-KEM identity (created on first use), no hardware attestation, admitted
// through the directory's gated occurrence door. Returns the admitted occurrence. Throws
// records::FederationError: backend "key_grant: {store error}" when the content-KEM identity
// cannot be loaded or created, the signing failure above, or the door's refusal unchanged.
records::SignedIdentityOccurrence publish_self_occurrence(
    const EngineServices& services, const federation::BlobStorage& storage,
    const records::LocalSigner& signer, const std::string& identity_key_id,
    const std::string& device_class, const std::optional<base::Instant>& valid_until);

}  // namespace fenra::engine
