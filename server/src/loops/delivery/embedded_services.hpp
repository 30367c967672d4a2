#pragma once

// The engine services federation delivery works with in an embedding host: the engine's own,
// with the classical signer taken from the engine's local hybrid identity when it has one. The
// engine's key store may be a P-256 key that names no federation identity; the local signer's
// Ed25519 half is the node's federation key, the one its edge signs with.

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine

namespace fenra::server::loops::delivery {

engine::EngineServices embedded_services(const engine::EngineHandle& engine);

}  // namespace fenra::server::loops::delivery
