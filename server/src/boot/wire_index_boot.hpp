#pragma once

// The signed wire index rebuild a store still owes, run once at boot before anything serves.

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::boot {

// Runs the rebuild when the engine's store has a reason filed, then clears it. Never throws: a
// failure is logged and leaves the reason filed, so the next boot runs it again.
void rebuild_wire_index_if_owed(const engine::EngineParts& parts);

}  // namespace fenra::server::boot
