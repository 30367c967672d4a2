#pragma once

// The process's one nudge of the replication reconciler: route groups that change what
// replication should follow (a claim, a peering, a consent) wake it, and the reconcile loop
// waits on the same signal.

#include <memory>
#include <string_view>

namespace fenra::server::node::config_plane {
class ConfigWake;
}

namespace fenra::server::node {

// The process's one nudge signal (a single stored permit), made on first use.
std::shared_ptr<node::config_plane::ConfigWake> replication_reconcile_signal();

// Wakes the reconciler (or the next loop that waits on the signal). Never blocks, never fails.
void nudge_replication_reconcile(std::string_view reason);

}  // namespace fenra::server::node
