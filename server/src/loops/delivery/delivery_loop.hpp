#pragma once

// The delivery reconcile loop: while federation delivery runs, one long-lived task keeps the
// replication runtime's peer set equal to the consent topology, on the shared cadence grid, at
// once when nudged (the nudge is the replication reconciler's, shared process-wide), and with an
// exponential back-off while the pass fails. After each good pass it logs each new rooting
// verdict of this node's consent peers once. It writes nothing to the directory itself.
//
// Threads: the loop runs on one thread of the delivery runtime's blocking pool and keeps its
// state private; the stop watch and the nudge may be signalled from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/server/watch.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::server::node::config_plane {
class ConfigWake;
}

namespace fenra::server::loops::delivery {

// The sleeps of a failing pass: one cadence first, doubling up to the ceiling (the larger of the
// cadence and 300 s); a success starts again at the cadence.
class PassBackoff {
 public:
  explicit PassBackoff(std::chrono::seconds cadence);
  struct Step {
    std::chrono::seconds sleep;
    std::uint32_t consecutive_failures;
    bool at_ceiling;
  };
  Step fail();
  void succeed();
  std::chrono::seconds ceiling() const { return ceiling_; }

 private:
  std::chrono::seconds base_;
  std::chrono::seconds ceiling_;
  std::chrono::seconds next_;
  std::uint32_t failures_ = 0;
};

struct DeliveryLoopArgs {
  explicit DeliveryLoopArgs(WatchReceiver stop) : shutdown(std::move(stop)) {}
  std::string node_key_id;
  std::chrono::seconds cadence{30};
  WatchReceiver shutdown;
  // The replication reconcile pass for the node: the consent peers the runtime now holds; throws
  // on failure.
  std::function<std::set<std::string>(const std::string& node_key_id)> pass;
  // This node's consent peers for the verdict step; throws to skip it.
  std::function<std::vector<std::string>(const std::string& node_key_id)> consent_peers;
  // The rooting verdict report of one peer; never throws.
  std::function<base::json::Value(const std::string& peer)> verdict;
  // Codes of the node's active degradations; unset: the process-wide list.
  std::function<std::vector<std::string>()> degradation_codes;
  // Asked when the consent peer set gained a peer.
  std::function<void(std::string_view reason)> kick;
  // Unset: the process-wide replication reconcile nudge.
  std::shared_ptr<node::config_plane::ConfigWake> nudge;
  // Sleeps a back-off or a stall pause of `span`; false when the shutdown came first. Unset: a
  // sleep on the shutdown watch, deaf to nudges. A test gives one that lets the span pass at once.
  std::function<bool(std::chrono::seconds span)> pause;
};

// Returns when the loop ends (shutdown true, its sender gone).
void federation_delivery_loop(DeliveryLoopArgs args);

}  // namespace fenra::server::loops::delivery
