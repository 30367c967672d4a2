#pragma once

// Bounded multi-producer, single-consumer channel shared between the node and one interface task.
//
// The node and the tasks live on different threads, so every operation takes the channel's
// mutex. Threads that are not coroutines (the node, tests) use the blocking forms; interface
// coroutines wait through add_waiter() (see src/interfaces/async_wait.hpp), whose callbacks run
// on whichever thread changed the channel and must only post work elsewhere.
//
// Closure: the last Sender to go closes the channel for the receiver once it is drained; the
// Receiver going makes every later send fail and tells senders that the node is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bravindle::interfaces {

enum class SendStatus : std::uint8_t { Sent, Full, Closed };

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::uint64_t next_waiter = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;

  // Called with the mutex held; hands the one-shot waiters back to be run after unlocking.
  std::vector<std::function<void()>> take_waiters() {
    std::vector<std::function<void()>> out;
    out.reserve(waiters.size());
    for (auto& w : waiters) out.push_back(std::move(w.second));
    waiters.clear();
    return out;
  }
  void notify(std::unique_lock<std::mutex>& lock) {
    auto run = take_waiters();
    lock.unlock();
    changed.notify_all();
    for (auto& fn : run) fn();
  }
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Never waits. On success the value is moved from; otherwise it is left with the caller.
  SendStatus try_send(T& value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::Closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::Full;
    state_->items.push_back(std::move(value));
    state_->notify(lock);
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // Never waits: moves items[next..] on while there is room, under one lock and one wake-up of
  // the receiver, advancing `next` past what it moved. Sent once every item is on, Full when
  // some are left for a later call, Closed (nothing moved) once the receiver is gone.
  SendStatus try_send_batch(std::vector<T>& items, std::size_t& next) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::Closed;
    const std::size_t before = next;
    while (next < items.size() && state_->items.size() < state_->capacity) {
      state_->items.push_back(std::move(items[next]));
      ++next;
    }
    if (next != before) state_->notify(lock);
    return next == items.size() ? SendStatus::Sent : SendStatus::Full;
  }

  // Waits while the channel is full; Closed once the receiver is gone.
  SendStatus send_blocking(T value) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return SendStatus::Closed;
    state_->items.push_back(std::move(value));
    state_->notify(lock);
    return SendStatus::Sent;
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  bool has_room() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size() < state_->capacity;
  }
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Registers a one-shot callback run on the next change of the channel, unless ready() already
  // holds (checked under the lock), in which case nothing is registered and none is returned.
  template <class Ready>
  std::optional<std::uint64_t> add_waiter(Ready ready, std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    if (ready(!state_->receiver_alive, state_->items.size() < state_->capacity)) {
      return std::nullopt;
    }
    const auto id = state_->next_waiter++;
    state_->waiters.emplace_back(id, std::move(fn));
    return id;
  }
  void remove_waiter(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->waiters, [&](const auto& w) { return w.first == id; });
  }

  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    --state_->senders;
    state_->notify(lock);
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  enum class Poll : std::uint8_t { Item, Empty, Closed };

  // Never waits: Item (value filled), Empty, or Closed (no sender left and nothing queued).
  Poll try_recv(std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->notify(lock);
      return Poll::Item;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // Never waits: moves up to `max` queued items onto `out` under one lock and one wake-up of
  // the senders. Item when any was taken, else Empty or Closed as try_recv.
  Poll try_recv_batch(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) return state_->senders == 0 ? Poll::Closed : Poll::Empty;
    for (std::size_t n = 0; n < max && !state_->items.empty(); ++n) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->notify(lock);
    return Poll::Item;
  }

  // Puts items[from..] back at the head of the queue, in order, ahead of anything queued since:
  // for a consumer that took a batch and could not pass all of it on. The queue may hold more
  // than its capacity until they are taken again; senders see it full meanwhile.
  void requeue_front(std::vector<T>& items, std::size_t from) {
    if (from >= items.size()) return;
    std::unique_lock lock(state_->mutex);
    state_->items.insert(state_->items.begin(), std::make_move_iterator(items.begin() + from),
                         std::make_move_iterator(items.end()));
    state_->notify(lock);
  }

  // Waits up to timeout for an item; none on timeout or closure.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // An item already queued is taken without reading the clock: a consumer that drains a
    // burst one item at a time calls this once per item.
    if (state_->items.empty()) {
      state_->changed.wait_for(lock, timeout,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
    }
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->notify(lock);
    return out;
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // As Sender::add_waiter; ready(has_item, closed).
  template <class Ready>
  std::optional<std::uint64_t> add_waiter(Ready ready, std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    if (ready(!state_->items.empty(), state_->senders == 0)) return std::nullopt;
    const auto id = state_->next_waiter++;
    state_->waiters.emplace_back(id, std::move(fn));
    return id;
  }
  void remove_waiter(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->waiters, [&](const auto& w) { return w.first == id; });
  }

  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->notify(lock);
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace bravindle::interfaces
