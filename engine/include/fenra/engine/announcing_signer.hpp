#pragma once

// The one gate in front of everything this node announces at federation tier (holds_bytes
// claims, stream tree heads, sealed writes and their key grant sets): the signer must be the
// engine's hybrid LocalSigner and, where the caller knows this node's key id, be that identity
// with its ML-DSA-65 half. Callers take the signer here and sign nothing before it answers.

#include <functional>
#include <memory>
#include <string>

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

struct EngineServices;

// Throws federation::BlobError: no signer → attestation emission failed with the hybrid-only
// text of BlobError::no_hybrid_announcer(); a `node_key_id` that throws base::Error → backend
// "announcing signer: node key: {cause}"; then the refusals of require_attester_signer
// unchanged. An empty `node_key_id` skips the identity check (a caller that holds no source of
// the node's key id).
const records::LocalSigner& announcing_signer(
    const std::shared_ptr<const records::LocalSigner>& signer,
    const std::function<std::string()>& node_key_id);

// The same over the engine's services: its LocalSigner, and the node key id derived from its
// classical signer (federation_key_id_of).
const records::LocalSigner& announcing_signer(const EngineServices& services);

}  // namespace fenra::engine
