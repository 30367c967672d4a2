#pragma once

// A bounded broadcast channel: any number of senders, any number of receivers, one ring of the
// last `capacity` values shared by every receiver (a value is stored once, whatever the number
// of receivers). Each receiver keeps its own position and sees every value sent after it was
// made, in send order. A receiver that falls more than the capacity behind has lost the oldest
// values: its next receive reports how many and moves it to the oldest value still held.
//
// Sending never waits for receivers and never fails: with no receiver the value is dropped, and
// a later receiver does not see it. The channel closes when its last sender is gone; receivers
// still take what is held before they see the end.
//
// Threads: every operation may be called from any thread. The channel's mutex is held only
// while a value is copied in or out, never across a call out; receive waits block the calling
// thread (a bounded wait is offered so a caller can watch other conditions between waits).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace fenra::edge {

template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity_in) : capacity(capacity_in) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> ring;          // guarded by mutex: the last `capacity` values sent
  std::uint64_t next_seq = 0;  // guarded by mutex: the sequence number of the next value
  std::size_t senders = 0;     // guarded by mutex: 0 closes the channel
  std::size_t receivers = 0;   // guarded by mutex
};

}  // namespace detail

// What one receive gave: a value, a lag of `lagged` lost values, the end of a closed channel,
// or nothing before the wait's time ran out.
template <typename T>
struct BroadcastReceived {
  enum class Status : std::uint8_t { Value, Lagged, Closed, Empty };
  Status status = Status::Empty;
  std::optional<T> value;
  std::uint64_t lagged = 0;
};

template <typename T>
class BroadcastSender {
 public:
  // A new channel with this sender as its first. A capacity of 0 cannot hold anything and is
  // refused with std::invalid_argument.
  explicit BroadcastSender(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
    state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { retain(); }
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      retain();
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Stores `value` for every current receiver; with none, drops it. Never waits for a receiver.
  void send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return;
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
      ++state_->next_seq;
    }
    state_->changed.notify_all();
  }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t capacity() const noexcept { return state_->capacity; }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() noexcept {
    if (!state_) return;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0;
    }
    if (closed) state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One listener's side of a channel; owned by one listener (not copyable). It does not keep the
// channel open: that is the senders' part.
template <typename T>
class BroadcastReceiver {
 public:
  using Received = BroadcastReceived<T>;
  using Status = typename Received::Status;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
      position_ = other.position_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next value, a lag report, or the end; waits at most `timeout` for one (Empty after it).
  Received receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return ready(); });
    return take();
  }
  // The same without a time limit: never Empty.
  Received receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return ready(); });
    return take();
  }
  // Without waiting.
  Received try_receive() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next_seq;
  }
  void detach() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The last listener gone: nobody can read what is held any more.
    if (--state_->receivers == 0) state_->ring.clear();
  }
  // With the mutex.
  bool ready() const { return state_->next_seq > position_ || state_->senders == 0; }
  Received take() {
    Received out;
    detail::BroadcastState<T>& state = *state_;
    const std::uint64_t oldest = state.next_seq - state.ring.size();
    if (position_ < oldest) {
      out.status = Status::Lagged;
      out.lagged = oldest - position_;
      position_ = oldest;
      return out;
    }
    if (position_ < state.next_seq) {
      out.status = Status::Value;
      out.value.emplace(state.ring[static_cast<std::size_t>(position_ - oldest)]);
      ++position_;
      return out;
    }
    out.status = state.senders == 0 ? Status::Closed : Status::Empty;
    return out;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_ = 0;
};

}  // namespace fenra::edge
