#pragma once

// The safety route group under /v1/safety/: writes authorized by a request signature over the
// raw body alone.

#include <memory>

#include "fenra/server/http/router.hpp"

namespace fenra::engine {
struct EngineParts;
struct EngineServices;
}

namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::routes::safety {

// The engine's services over the directory of its own store (SQLite or PostgreSQL). A row the
// node signs or co-signs names the node by the key id of its Ed25519 federation signer: given
// one, it stands in for the engine's key-store signer, which may be another algorithm
// altogether and then names no federation key at all.
engine::EngineServices store_services(const engine::EngineParts& engine,
                                      std::shared_ptr<const keyring::HardwareSigner> node_ed25519);

http::Router safety_router(const engine::EngineParts& engine,
                           std::shared_ptr<const keyring::HardwareSigner> node_ed25519);

}  // namespace fenra::server::routes::safety
