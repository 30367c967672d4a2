#pragma once

// The slots that let a running edge take new collaborators without a restart, and the small
// synchronisation records its tables hold.
//
// ReinstallCell: a named slot holding the current object of one collaborator (the introduction
// bridge, the replication registry, the swarm runtime). Readers copy the handle out under the
// read lock and use the object as long as they keep the copy, so a dispatch that took the old
// object finishes with it while the next frame sees the new one. An install never empties a
// cell.
//
// OneShot: the sending half of a one-shot answer; completing it with no value wakes the waiter
// with a closed channel. EventStream: an unbounded stream with counted senders that ends when
// its last sender is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::edge {

struct InboundFrame;
struct EdgeMetrics;

namespace frame_router {
class FrameRoutes;
}

// The replication registry as the frame router consults it: its routing half, which every
// received frame is offered to before envelope dispatch (frame_router/router.hpp).
class ReplicationRegistry {
 public:
  virtual ~ReplicationRegistry() = default;
  virtual frame_router::FrameRoutes& frame_routes() = 0;
};

// A running replication runtime exposes its registry.
class ReplicationRuntime {
 public:
  virtual ~ReplicationRuntime() = default;
  virtual std::shared_ptr<ReplicationRegistry> registry() const = 0;
};

struct HoldingClaim;

// The swarm runtime as the edge reaches it: its live timing settings, read under its own lock,
// and the admission and storage of the holding claims peers send.
class SwarmRuntime {
 public:
  virtual ~SwarmRuntime() = default;
  struct Timings {
    std::chrono::nanoseconds publisher_cadence{};
    std::chrono::nanoseconds second{};
  };
  virtual Timings timings() const = 0;
  // Whether `claimant` may take part in the content's audience: none when admitted, else the
  // refusal's reason (the runtime logs each refusal itself). Never admits on an error.
  virtual std::optional<std::string> admit_inbound_holding_claim(std::string_view content_id,
                                                                 std::string_view claimant) = 0;
  // Stores an admitted claim in the holder map, replacing the holder's earlier entry for the
  // content.
  virtual void store_holding_claim(const HoldingClaim& claim) = 0;
};

// The introduction bridge: when installed, every first-contact write goes through it instead
// of the directory. Kind 0 is a key record as {"record":{...}}, kind 1 an attestation as
// {"attestation":{...}}.
class IntroductionBridge {
 public:
  virtual ~IntroductionBridge() = default;
  struct Answer {
    enum class Kind : std::uint8_t { Applied, Unchanged, Refused };
    Kind kind = Kind::Applied;
    std::string reason;  // Refused only
  };
  virtual Answer apply_introduced_record(std::uint8_t kind, std::string_view json_text) = 0;
};

namespace detail {
void log_reinstall(std::string_view what, bool same_object);

// Waits on `cv` for `pred` up to `timeout`. A timeout that reaches past the clock's last instant
// (the longest ones, standing for no bound) waits without a deadline: the deadline's sum would
// wrap into the past and end the wait at once.
template <typename Cv, typename Lock, typename Pred>
void wait_up_to(Cv& cv, Lock& lock, std::chrono::nanoseconds timeout, Pred pred) {
  using Clock = std::chrono::steady_clock;
  if (timeout > Clock::duration::max() - Clock::now().time_since_epoch()) {
    cv.wait(lock, pred);
  } else {
    cv.wait_for(lock, timeout, pred);
  }
}
}  // namespace detail

template <typename T>
class ReinstallCell {
 public:
  explicit ReinstallCell(std::string_view what) : what_(what) {}

  std::string_view what() const noexcept { return what_; }

  std::shared_ptr<T> current() const {
    std::shared_lock lock(mutex_);
    return object_;
  }

  // The re-install rules: the same object again is idempotent (a debug event), another object
  // replaces the held one (an information event naming the cell); an empty cell takes the
  // object silently.
  void install(std::shared_ptr<T> object) {
    std::shared_ptr<T> old;
    bool had = false;
    bool same = false;
    {
      std::unique_lock lock(mutex_);
      had = object_ != nullptr;
      same = object_ == object;
      old = std::exchange(object_, std::move(object));
    }
    if (had) detail::log_reinstall(what_, same);
  }

 private:
  const std::string_view what_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> object_;  // guarded by mutex_; null until the first install
};

template <typename T>
class OneShot {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;  // guarded by mutex
    std::optional<T> value;  // guarded by mutex
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // Completes with a value; false when already completed.
  bool send(T value) { return complete(std::move(value)); }
  // Completes without a value: the waiter sees a closed channel.
  bool close() { return complete(std::nullopt); }

  // Waits for completion up to `timeout`: the value, or none when closed or timed out.
  std::optional<T> wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    detail::wait_up_to(state_->done, lock, timeout, [&] { return state_->completed; });
    return state_->value;
  }
  bool completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed;
  }
  // Completed without a value, in one look: after a wait that answered none, this tells a closed
  // channel from a value that landed since the wait ended (which a later wait still takes).
  bool closed_empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed && !state_->value.has_value();
  }

 private:
  bool complete(std::optional<T> value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->completed) return false;
      state_->completed = true;
      state_->value = std::move(value);
    }
    state_->done.notify_all();
    return true;
  }
  std::shared_ptr<State> state_;
};

template <typename T>
class EventStream {
 public:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // Releases one sender; the last one ends the stream and wakes the receiver.
  void release_sender() {
    {
      std::lock_guard lock(mutex_);
      if (senders_ > 0) --senders_;
    }
    ready_.notify_all();
  }
  // Queues an item; false (the item dropped) once the receiver has gone.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
    return true;
  }
  // The receiving side is gone: queued items are dropped and later pushes refused, so the
  // senders can let the stream go.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  // The next item; none at the end of the stream or when `timeout` passes first.
  std::optional<T> next(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    detail::wait_up_to(ready_, lock, timeout, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return senders_ == 0 && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;      // guarded by mutex_
  std::size_t senders_ = 0;  // guarded by mutex_
  bool receiver_gone_ = false;  // guarded by mutex_
};

}  // namespace fenra::edge
