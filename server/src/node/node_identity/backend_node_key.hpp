#pragma once

// The backend's two settings that name this node, set at boot and read back before the node
// serves: the node key that community epochs are re-wrapped under, and the self key id that
// arms the peer de-admission gate.

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::server::boot {

// Tells the engine's backend which key is this node, twice over, and reads each back: the node
// key (whose minted community epochs are re-wrapped for a late device; written on SQLite, read on
// PostgreSQL, which holds it since the engine opened) and the self key id that arms the peer
// de-admission gate (the pinned wire identity when one is pinned, else the derived key id).
// Throws NodeError when either did not stick: the node must not serve with a dormant gate.
// Blocking; the backend calls run on the engine's runtime.
void set_backend_node_key(const engine::EngineHandle& engine);

}  // namespace fenra::server::boot
