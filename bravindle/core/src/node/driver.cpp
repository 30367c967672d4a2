// Host operations on a running node: connect and stream over links.

#include <thread>

#include "bravindle/core/node_driver.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

using Clock = std::chrono::steady_clock;
// Time one frame has in send_on_link_stream, shared between waiting for the link to accept it and
// waiting for room in the queue.
constexpr auto kFrameDeadline = std::chrono::seconds(3);
// Limit for a whole list of frames. It is tested only before a frame starts, so a frame begun just
// inside 15 seconds still gets its own deadline and the call can end later than this.
constexpr auto kListBudget = std::chrono::seconds(15);
// Longest single wait for queue room before hand_over tries the push again and looks at its
// deadline.
constexpr auto kQueuePoll = std::chrono::milliseconds(5);
// Pause before retrying a frame when the link gave no time of its own to wait for.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

// TimedOut can arise only when hand_over is given a deadline. Callers that pass none can therefore
// treat everything other than Sent as a stopped event loop.
enum class Handed : std::uint8_t { Sent, Closed, TimedOut };

// Puts the output on the queue, waiting for room until `deadline` (none: no bound).
Handed hand_over(NodeDriver& driver, NodeOutput output, std::optional<Clock::time_point> deadline) {
  // Retrying with the same object works because try_push moves from it only when it returns Sent;
  // after Full the output is still whole.
  for (;;) {
    switch (driver.outputs.try_push(output)) {
      case OutputQueue::Push::Sent:
        return Handed::Sent;
      case OutputQueue::Push::Closed:
        return Handed::Closed;
      case OutputQueue::Push::Full:
        break;
    }
    // The deadline is tested after a failed push, so even a deadline already past allows one
    // attempt.
    if (deadline && driver.timers.now() > *deadline) return Handed::TimedOut;
    driver.timers.wait_for_room(driver.outputs, kQueuePoll);
  }
}

}  // namespace

// Takes the item by reference and moves it out only on success. The callback is copied under the
// lock but run after it is released, so it may call back into the queue, for example try_pop,
// without deadlocking on mutex_.
OutputQueue::Push OutputQueue::try_push(NodeOutput& item) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // Closed is tested before Full, so a pusher facing a queue that is both stops at once instead
    // of waiting for room.
    if (closed_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(item));
    notify = notify_;
  }
  if (notify) notify();
  return Push::Sent;
}

// A push that has already copied the former callback may still run it after this returns, so
// whatever that callback uses must outlive such a push.
void OutputQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

// Does not look at closed_: outputs queued before close can still be drained, and nullopt means
// only that the queue is empty now.
std::optional<NodeOutput> OutputQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  NodeOutput out = std::move(items_.front());
  items_.pop_front();
  room_.notify_all();
  return out;
}

// False means the limit ran out or the queue closed. True is only a hint, because another pusher
// can take the room once the lock is dropped; try_push has the final word.
bool OutputQueue::wait_for_room(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return room_.wait_for(lock, limit, [&] { return closed_ || items_.size() < capacity_; }) &&
         !closed_;
}

// Wakes every thread in wait_for_room, whose condition includes closed_, so none sleeps out its
// limit.
void OutputQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  room_.notify_all();
}

bool OutputQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t OutputQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::uint8_t LinkWaiter::status() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->status;
}

// Closes the gap between opening a link and waiting for it: connect_link registers after it has
// released the core lock, so the link may already be established. Such a link gets status 0
// immediately, a closed registry gives 4, and otherwise the slot is parked until one of the two
// happens.
LinkWaiter LinkWaiterRegistry::register_waiter(const LinkId& id) {
  auto slot = std::make_shared<LinkWaiter::Slot>();
  std::lock_guard lock(mutex_);
  // Tested first, so after close even a link that was established earlier yields 4.
  if (closed_) {
    slot->status = 4;
  } else if (established_.contains(id)) {
    slot->status = 0;
  } else {
    waiting_.emplace(id, slot);
  }
  return LinkWaiter(slot, id);
}

// The id is remembered and the parked slots are updated under one hold of mutex_, so a concurrent
// register_waiter either sees the id or is already in the list. Several waiters may share a link.
// The lock order is registry first, then slot, as in close.
void LinkWaiterRegistry::record_established(const LinkId& id) {
  std::lock_guard lock(mutex_);
  established_.insert(id);
  const auto [first, last] = waiting_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    std::lock_guard slot_lock(it->second->mutex);
    it->second->status = 0;
    it->second->changed.notify_all();
  }
  waiting_.erase(first, last);
}

void LinkWaiterRegistry::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, slot] : waiting_) {
    std::lock_guard slot_lock(slot->mutex);
    slot->status = 4;
    slot->changed.notify_all();
  }
  waiting_.clear();
}

std::string DriverError::display() const {
  return kind == Kind::Link ? "link error: " + link.display() : std::string(kEventLoopStopped);
}

// Opens the link under the core lock, then releases it before hand_over, which here may wait
// without limit for queue room; holding it would block every other operation that needs the core.
// An error from the core returns before any output is collected.
Result<LinkHandle, DriverError> connect_link(NodeDriver& driver, const DestinationHash& destination,
                                             std::span<const std::uint8_t, 32> signing_key) {
  auto lock = lock_recovering(driver.core_mutex);
  auto opened = connect_link(driver.core, destination, signing_key);
  if (!opened) return Err{DriverError{DriverError::Kind::Link, opened.error()}};
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  // Registered before the output is handed on, so the wait is in place by the time the queue
  // receives it.
  LinkWaiter waiter = driver.waiters.register_waiter(opened.value());
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return Err{DriverError{DriverError::Kind::EventLoopStopped, {}}};
  }
  return LinkHandle{&driver, opened.value(), std::move(waiter)};
}

// Follows the same lock, act, collect, release, hand over sequence as connect_link. The returned
// hash says that the output reached the queue, not that the transfer has finished.
Result<Hash32, std::string> send_resource(NodeDriver& driver, const LinkId& link_id,
                                          std::vector<std::uint8_t> data,
                                          std::optional<std::vector<std::uint8_t>> metadata,
                                          bool compress) {
  auto lock = lock_recovering(driver.core_mutex);
  auto sent = send_resource(driver.core, link_id, std::move(data), std::move(metadata), compress);
  if (!sent.ok()) return Err{sent.error().display()};
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return Err{std::string(kEventLoopStopped)};
  }
  return sent.value();
}

namespace {
// Shared body of both cancel_resource overloads. `cancel` runs with the core locked and returns an
// error or nothing; on an error no output is queued. An empty result of this function means
// success.
template <class Cancel>
std::optional<std::string> cancel_and_hand_over(NodeDriver& driver, Cancel&& cancel) {
  auto lock = lock_recovering(driver.core_mutex);
  if (auto error = cancel(driver.core)) return error->display();
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return std::string(kEventLoopStopped);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> cancel_resource(NodeDriver& driver, const LinkId& link_id) {
  return cancel_and_hand_over(
      driver, [&](StdNodeCore& core) { return cancel_outgoing_resource(core, link_id); });
}

std::optional<std::string> cancel_resource(NodeDriver& driver, const LinkId& link_id,
                                           const Hash32& resource) {
  return cancel_and_hand_over(driver, [&](StdNodeCore& core) {
    return cancel_outgoing_resource(core, link_id, resource);
  });
}

// Changes only the core's handler registration, so unlike its neighbours it collects and queues no
// output.
void register_request_handler(NodeDriver& driver, const DestinationHash& destination,
                              std::string path, RequestPolicy policy) {
  auto lock = lock_recovering(driver.core_mutex);
  register_request_handler(driver.core, destination, std::move(path), std::move(policy));
}

Result<Hash16, std::string> send_request(NodeDriver& driver, const LinkId& link_id,
                                         std::string_view path, std::span<const std::uint8_t> data,
                                         std::uint64_t timeout_ms) {
  // Wall-clock seconds with a fraction, unlike the steady clock used for deadlines in this code,
  // which has no relation to calendar time.
  const double now_s = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  auto lock = lock_recovering(driver.core_mutex);
  auto sent = send_request(driver.core, link_id, path, data, timeout_ms, now_s);
  if (!sent.ok()) {
    // The error is a variant, and the generic lambda needs every alternative to offer display().
    return Err{std::visit([](const auto& e) { return e.display(); }, sent.error())};
  }
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return Err{std::string(kEventLoopStopped)};
  }
  return sent.value();
}

std::optional<std::string> send_link_response(NodeDriver& driver, const LinkId& link_id,
                                              const Hash16& request_id,
                                              std::span<const std::uint8_t> value) {
  auto lock = lock_recovering(driver.core_mutex);
  // Despite its name, `packet` holds the error of the single-packet attempt. Only PayloadTooLarge
  // leads on to sending the value as a resource; any other error is returned at once. If the
  // packet or the resource succeeds, control reaches the shared hand-over below.
  if (auto packet = send_link_response_packet(driver.core, link_id, request_id, value)) {
    if (packet->kind != RequestError::Kind::PayloadTooLarge) return packet->display();
    if (auto resource = send_link_response_resource(driver.core, link_id, request_id, value)) {
      return resource->display();
    }
  }
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return std::string(kEventLoopStopped);
  }
  return std::nullopt;
}

std::optional<DriverError> identify_on_link(NodeDriver& driver, const LinkId& link_id,
                                            const Identity& identity) {
  auto lock = lock_recovering(driver.core_mutex);
  if (auto error = identify_on_link(driver.core, link_id, identity)) {
    return DriverError{DriverError::Kind::Link, *error};
  }
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return DriverError{DriverError::Kind::EventLoopStopped, {}};
  }
  return std::nullopt;
}

Result<std::monostate, std::string> request_path(NodeDriver& driver,
                                                 std::span<const std::uint8_t> destination_hash) {
  // The length must be checked before the copy, which writes as many bytes as the caller passed
  // into the fixed array of the hash.
  if (destination_hash.size() != 16) {
    return Err{"destination_hash must be 16 bytes, got " + std::to_string(destination_hash.size())};
  }
  DestinationHash d;
  std::copy(destination_hash.begin(), destination_hash.end(), d.bytes.begin());
  auto lock = lock_recovering(driver.core_mutex);
  Hash16 tag{};
  driver.core.random(tag);
  const auto asked = bravindle::request_path(driver.core.transport, d, std::nullopt, tag);
  // A request that could not be built is only logged. The output is still handed over and the call
  // still succeeds, so success does not prove that a request went out.
  if (!asked) {
    log::debug(kNode,
               "Failed to build path request for <" + hex(d) + ">: " + asked.error().display());
  }
  NodeOutput output = on_packet_received(driver.core);
  release_tracked_lock(lock);
  if (hand_over(driver, std::move(output), std::nullopt) != Handed::Sent) {
    return Err{std::string("reticulum request_path: ") + kEventLoopStopped};
  }
  return std::monostate{};
}

// Sends the frames in order and stops at the first that fails, so `sent` counts a leading run of
// the list: sent = 3 of total = 5 means frames 0 to 2 were queued. Each frame is tried until it is
// accepted, fails or runs out of time.
StreamSendReport send_on_link_stream(NodeDriver& driver, const LinkId& link_id,
                                     const std::vector<std::vector<std::uint8_t>>& frames) {
  StreamSendReport report;
  report.total = frames.size();
  const Clock::time_point start = driver.timers.now();
  for (const auto& frame : frames) {
    if (driver.timers.now() - start > kListBudget) {
      report.reason = "frame_budget_exhausted";
      return report;
    }
    const Clock::time_point deadline = driver.timers.now() + kFrameDeadline;
    bool done = false;
    while (!done) {
      // The lock is taken anew for each attempt and released before any waiting, so other work on
      // the core can make the progress this frame is waiting for.
      auto lock = lock_recovering(driver.core_mutex);
      const StreamAttempt attempt = link_stream_attempt(driver.core, link_id, frame);
      if (std::holds_alternative<StreamSent>(attempt)) {
        NodeOutput output = on_packet_received(driver.core);
        release_tracked_lock(lock);
        // The same deadline covers the queue wait. A frame the core accepted but the queue did not
        // take in time is left out of `sent`.
        switch (hand_over(driver, std::move(output), deadline)) {
          case Handed::Sent:
            done = true;
            break;
          case Handed::TimedOut:
            report.reason = "fragment_pacing_timeout";
            return report;
          case Handed::Closed:
            report.reason = "link_send_error";
            return report;
        }
        continue;
      }
      if (std::holds_alternative<StreamNotFound>(attempt) ||
          std::holds_alternative<StreamNotSendable>(attempt)) {
        report.reason = "link_send_error";
        return report;
      }
      std::chrono::milliseconds wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(kBusyRetry);
      // The link named a time to wait for: until_ms = 1250 at now = 1200 gives 50 ms, and a time
      // already past gives 0 instead of a wrapped difference. The core clock is read here because
      // the lock is still held.
      if (const auto* paced = std::get_if<StreamPaced>(&attempt)) {
        const std::uint64_t now = driver.core.now_ms();
        wait = std::chrono::milliseconds(paced->until_ms > now ? paced->until_ms - now : 0);
      }
      release_tracked_lock(lock);
      // Tested before the sleep, not after it, so a wait that crosses the deadline is still
      // followed by one more attempt.
      if (driver.timers.now() > deadline) {
        report.reason = "fragment_pacing_timeout";
        return report;
      }
      driver.timers.sleep(wait);
    }
    ++report.sent;
  }
  return report;
}

}  // namespace bravindle
