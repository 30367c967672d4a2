#pragma once

// The node's own identity node in the graph store ("node/identity", scope IDENTITY), written at
// every boot so the graph view shows the node from the first request on. A later boot rewrites
// it under the version it read, keeping the first created time. Never fails the boot.
//
// Threads: runs on the serve's thread; blocks on the graph store.

#include <optional>
#include <string>

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::boot {

// True when the node was written; a failure is logged as a warning.
bool seed_identity_graph(const engine::EngineParts& parts, const std::string& node_key_id,
                         const std::optional<std::string>& identity_type);

}  // namespace fenra::server::boot
