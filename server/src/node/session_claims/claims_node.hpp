#pragma once

// The session claims' view of the engine: its directory, the pen that signs a claim as this
// node's occurrence, and the replication kick.

#include <memory>

#include "node/session_claims/session_claims.hpp"

namespace fenra::engine {
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::loops::session_claims {

// Signs with `node_signer` when the process's pinned node signer is the occurrence (and the
// signer is that key), else with the engine's own signer when its federation key is the
// occurrence, else refuses with the no-pen text.
std::shared_ptr<const ClaimsNode> engine_claims_node(
    const engine::EngineServices& services,
    std::shared_ptr<const records::LocalSigner> node_signer);

}  // namespace fenra::server::loops::session_claims
