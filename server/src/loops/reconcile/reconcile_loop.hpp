#pragma once

// The replication reconciler: the long-lived task that keeps the edge's live replication
// following the node's consent objects. It runs one reconcile pass on a cadence and at once when
// nudged, logs how the consent peer set changed, and ends on the serve's stop signal.
//
// Threads: the nudge signal is process-wide and may be given from any thread; the loop runs on
// one thread (the serve runtime's blocking pool) and runs one pass at a time. Nudges given during
// a pass leave one stored permit, so they cost exactly one more pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/server/watch.hpp"
#include "node/reconcile_nudge.hpp"

namespace fenra::engine {
class Runtime;
}
namespace fenra::server::node::config_plane {
class ConfigWake;
}

namespace fenra::server::loops::reconcile {

using PeerSet = std::set<std::string>;

// (gained, lost), each ascending, or none when `previous` is known and equal to `next`. A gained
// peer asks replication for a round at once through `kick`. `previous` becomes `next`.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> diff_consent_peers(
    std::optional<PeerSet>& previous, const PeerSet& next,
    const std::function<void(std::string_view)>& kick);

struct ReplicationReconcileState {
  std::string node_key_id;
  // The newest `replication.reconcile_secs`; read at start and at every wake-up.
  std::function<std::uint64_t()> reconcile_secs;
  // One reconcile pass for the node: the consent peers it converged the runtime to; may throw.
  std::function<PeerSet(const std::string& node_key_id)> pass;
  // Asked when the consent peer set gained a peer.
  std::function<void(std::string_view reason)> kick;
  std::shared_ptr<node::config_plane::ConfigWake> nudge;
  WatchReceiver stop;
};

// The loop body; returns when the stop signal turns true or its sender is gone.
void replication_reconcile_loop(ReplicationReconcileState state);

// Starts the loop on `runtime`'s blocking pool; the future is ready once the loop has ended.
std::shared_future<void> spawn_replication_reconciler(engine::Runtime& runtime,
                                                      ReplicationReconcileState state);

}  // namespace fenra::server::loops::reconcile
