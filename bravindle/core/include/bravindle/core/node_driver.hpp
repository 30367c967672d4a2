#pragma once

// The driver side of host operations on a running node: each operation locks the node core,
// changes it, collects its output, unlocks, and only then hands the output to the event loop
// through the bounded output queue, waiting for room. The lock is never held across a wait.
// Waits and deadlines go through `DriverTimers`, so a test can drive them by its own clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bravindle/core/node.hpp"
#include "bravindle/core/sync_ext.hpp"

namespace bravindle {

inline constexpr const char* kEventLoopStopped = "node event loop is not running";

// The driver's errors that host operations on links report.
struct DriverError {
  enum class Kind : std::uint8_t { EventLoopStopped = 18, Link = 21 };
  Kind kind = Kind::EventLoopStopped;
  LinkError link;  // Link only
  // "node event loop is not running", "link error: {}".
  std::string display() const;
};

// The queue of node outputs from the driver's operations to the event loop.
class OutputQueue {
 public:
  explicit OutputQueue(std::size_t capacity) : capacity_(capacity) {}
  enum class Push : std::uint8_t { Sent, Full, Closed };
  Push try_push(NodeOutput& item);
  std::optional<NodeOutput> try_pop();
  void close();
  bool closed() const;
  std::size_t size() const;
  // Waits until the queue has room or is closed, at most `limit`; true when it has room.
  bool wait_for_room(std::chrono::milliseconds limit);
  // Called after every accepted push, outside the queue's lock: the event loop's wake-up.
  void set_notify(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;  // signalled by every pop and by close
  std::function<void()> notify_;
  std::deque<NodeOutput> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Waits go through here so that a test can drive them by its own clock.
struct DriverTimers {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // A wait for room in the output queue, at most the given time: the real one wakes at the
  // event loop's next pop instead of polling.
  std::function<void(OutputQueue&, std::chrono::milliseconds)> wait_for_room =
      [](OutputQueue& q, std::chrono::milliseconds limit) { q.wait_for_room(limit); };
};

// A waiter for one link's establishment. Status 254 pending, 0 established, 4 registry
// closed, 255 refused (the id was already consumed).
class LinkWaiter {
 public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint8_t status = 254;
  };
  explicit LinkWaiter(std::shared_ptr<Slot> slot, LinkId id) : slot_(std::move(slot)), id_(id) {}
  std::uint8_t status() const;
  const LinkId& link_id() const { return id_; }

 private:
  std::shared_ptr<Slot> slot_;
  LinkId id_;
};

class LinkWaiterRegistry {
 public:
  LinkWaiter register_waiter(const LinkId& id);
  // The event loop's record of a link's establishment; completes its waiters.
  void record_established(const LinkId& id);
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::set<LinkId> established_;
  std::multimap<LinkId, std::shared_ptr<LinkWaiter::Slot>> waiting_;
};

struct NodeDriver {
  explicit NodeDriver(TransportSettings settings = {}, std::size_t queue_capacity = 64,
                      const StorageCaps& caps = {})
      : core(std::move(settings), caps), outputs(queue_capacity) {}
  // Guards `core`; held for one change and its output collection, never across a wait. Taken
  // only through lock_recovering, so a core hook that calls back into a driver accessor fails
  // with an explanation instead of waiting for itself.
  RecoverableMutex core_mutex;
  StdNodeCore core;
  OutputQueue outputs;
  LinkWaiterRegistry waiters;
  DriverTimers timers;
};

struct LinkHandle {
  NodeDriver* driver = nullptr;
  LinkId link_id;
  LinkWaiter waiter;
};

// Link (TableFull at the link cap) or EventLoopStopped; with the latter the link stays in the
// core for the tick to time out.
Result<LinkHandle, DriverError> connect_link(NodeDriver& driver, const DestinationHash& destination,
                                             std::span<const std::uint8_t, 32> signing_key);

// Asks the network for a path to a 16-byte destination hash; a request skipped by the
// transport's 20 s throttle, or one that could not be built, still succeeds.
Result<std::monostate, std::string> request_path(NodeDriver& driver,
                                                 std::span<const std::uint8_t> destination_hash);

// Advertises `data` on the link as a resource, in several segments above the segment limit;
// the hash of its first segment. The resource error's text, or kEventLoopStopped. The outcome
// reaches the host as ResourceCompleted or ResourceFailed events with is_sender set.
Result<Hash32, std::string> send_resource(NodeDriver& driver, const LinkId& link_id,
                                          std::vector<std::uint8_t> data,
                                          std::optional<std::vector<std::uint8_t>> metadata,
                                          bool compress);
// Gives up the link's outgoing resource; the resource error's text when there is none.
std::optional<std::string> cancel_resource(NodeDriver& driver, const LinkId& link_id);
// The same for the transfer `resource` began only (see cancel_outgoing_resource).
std::optional<std::string> cancel_resource(NodeDriver& driver, const LinkId& link_id,
                                           const Hash32& resource);

// Registers (or replaces) the handler of `path` on a local destination.
void register_request_handler(NodeDriver& driver, const DestinationHash& destination,
                              std::string path, RequestPolicy policy);
// Sends a request for `path` on the link, `data` being one encoded MessagePack value (empty:
// nil), stamped with the wall clock in seconds; its id. The response reaches the host as
// ResponseReceived, or RequestTimedOut once `timeout_ms` passed without it. The request or
// resource error's text, or kEventLoopStopped.
Result<Hash16, std::string> send_request(NodeDriver& driver, const LinkId& link_id,
                                         std::string_view path, std::span<const std::uint8_t> data,
                                         std::uint64_t timeout_ms);
// Answers a RequestReceived with one encoded value: one Response packet when it fits the link,
// else a response resource. The request or resource error's text, or kEventLoopStopped.
std::optional<std::string> send_link_response(NodeDriver& driver, const LinkId& link_id,
                                              const Hash16& request_id,
                                              std::span<const std::uint8_t> value);
// Proves `identity` to the far end of a link this node opened; Link ("link not found",
// "invalid state for operation", "no identity to sign with") or EventLoopStopped.
std::optional<DriverError> identify_on_link(NodeDriver& driver, const LinkId& link_id,
                                            const Identity& identity);

struct StreamSendReport {
  std::optional<std::string> reason;  // "frame_budget_exhausted", "fragment_pacing_timeout",
                                      // "link_send_error"
  std::size_t sent = 0;
  std::size_t total = 0;
};
// Each frame as one channel message, within 3 s per frame and 15 s for the list.
StreamSendReport send_on_link_stream(NodeDriver& driver, const LinkId& link_id,
                                     const std::vector<std::vector<std::uint8_t>>& frames);

// The path table on one line, for refusals that should say which paths the node does know: the
// first 16 paths as "<destination> via <next hop> hops=<n>" (more than one hop through a known
// next hop) or "<destination> direct hops=<n>", joined by ", ", then ", …(+<left out> more)";
// "<empty>" for none. The core is locked only while the paths are copied.
std::string path_table_summary(NodeDriver& driver);

}  // namespace bravindle
