#pragma once

// The consent healer: for each contact that a live consent grant addressed to this node names,
// this node's own replication grant is widened onto the nodes bound to that contact, under the
// same prefixes. Every failure is logged and contained; nothing is remembered between ticks.
// Blocks on the directory; runs on the reconcile pass's thread.

#include <string>

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::server::reconcile {

void heal_consent(const engine::EngineServices& services, const std::string& node_key_id);

}  // namespace fenra::server::reconcile
