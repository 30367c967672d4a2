#pragma once

// The replication kick: a handler that has just written a replicated row asks the node's one
// replication runtime for a round toward every peer now, rather than at the next 30-second
// tick. The call never waits and never fails; it does nothing until the composition has
// installed the runtime, and nothing on a thread outside an engine runtime.
//
// State: two process-wide cells, each set once and never cleared, read with acquire ordering:
// the held replication runtime (its scheduler's command channel) and the publish-own
// registration. A kick task holds its own reference to the runtime, so the runtime outlives
// every kick in flight. The kick task runs on the blocking pool of the caller's runtime: the
// owner admission reads the directory and a full channel blocks the task, never the caller.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::server::node::replication {

struct OwnerAdmission;

// A request for a round ahead of the cadence; no peer asks for every peer on every plane the
// node initiates with it.
struct RoundNow {
  std::optional<std::string> peer;
};

// Sending on a channel whose scheduler has exited.
class ChannelClosed : public base::Error {
 public:
  ChannelClosed() : Error("channel closed") {}
};

// The bounded command queue from the runtime handle to its round scheduler. Any number of
// senders, one receiver. `mutex_` guards queue_ and closed_.
class RoundCommandChannel {
 public:
  explicit RoundCommandChannel(std::size_t capacity);
  // Waits for room; throws ChannelClosed once the channel is closed (also while waiting).
  void send(RoundNow command);
  // The next command, waiting for one; none once closed and drained.
  std::optional<RoundNow> receive();
  std::optional<RoundNow> try_receive();
  // The scheduler has exited: waiting and later senders fail, queued commands can still be read.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RoundNow> queue_;
  bool closed_ = false;
};

// What the kick uses of the composed replication runtime.
struct HeldReplicationRuntime {
  std::shared_ptr<RoundCommandChannel> commands;
};

// Fills the held-runtime cell; false (and nothing changes) when it was already filled.
bool install_held_replication_runtime(std::shared_ptr<const HeldReplicationRuntime> runtime);
std::shared_ptr<const HeldReplicationRuntime> held_replication_runtime();

// {own key ids, the shared publish-own set, the owner lookup} as an owner admission; set once.
bool register_publish_own(std::shared_ptr<OwnerAdmission> admission);

// True when a kick task was started. `reason` names what changed; it is only logged.
bool kick_replication(std::string_view reason);

}  // namespace fenra::server::node::replication
