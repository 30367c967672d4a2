#pragma once

// The bounded channel that carries node events to the host. The event loop is its only
// producer and never waits on it; the host's consumer reads at its own pace, from any thread.
// Dropping the receiving end closes the channel for the producer. Channels made with one
// EventBell ring it on every send, so a consumer of several channels can wait for any of them
// (wait_any) rather than on one while another fills.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bravindle::driver {

enum class Offer : std::uint8_t { Placed, Full, Closed };

// Rung after every send (and when a producer goes) on each channel made with it. `rings` only
// grows; a waiter compares it with the value it read before it looked at the channels.
struct EventBell {
  std::mutex mutex;  // guards rings; never held while a channel's own lock is taken by a sender
  std::condition_variable rung;
  std::uint64_t rings = 0;
  void ring() {
    {
      std::lock_guard lock(mutex);
      ++rings;
    }
    rung.notify_all();
  }
};

template <class T>
class EventReceiver;

template <class T>
class EventSender {
 public:
  // The value is moved from only when it is placed.
  Offer try_send(T& value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return Offer::Closed;
    if (state_->items.size() >= state_->capacity) return Offer::Full;
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->changed.notify_one();
    if (state_->bell) state_->bell->ring();
    return Offer::Placed;
  }
  std::size_t capacity() const { return state_->capacity; }
  std::size_t free_slots() const {
    std::lock_guard lock(state_->mutex);
    return state_->capacity - state_->items.size();
  }
  ~EventSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_all();
    if (state_->bell) state_->bell->ring();
  }
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) = delete;
  EventSender(const EventSender&) = delete;

 private:
  template <class U>
  friend std::pair<EventSender<U>, EventReceiver<U>> make_event_channel(
      std::size_t capacity, std::shared_ptr<EventBell> bell);
  friend class EventReceiver<T>;
  struct State {
    State(std::size_t cap, std::shared_ptr<EventBell> b) : capacity(cap), bell(std::move(b)) {}
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity;
    bool receiver_alive = true;
    bool sender_alive = true;
    const std::shared_ptr<EventBell> bell;  // none: the channel rings nothing
  };
  explicit EventSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~EventReceiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }
  // Waits up to `timeout`; none on time-out or when the producer is gone and nothing is left.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return !state_->items.empty() || !state_->sender_alive; });
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }
  // Whether an item waits or the producer is gone: a receive would not wait.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || !state_->sender_alive;
  }
  // True once the producer is gone and everything it sent was read.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->items.empty();
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

 private:
  using State = typename EventSender<T>::State;
  template <class U>
  friend std::pair<EventSender<U>, EventReceiver<U>> make_event_channel(
      std::size_t capacity, std::shared_ptr<EventBell> bell);
  explicit EventReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<EventSender<T>, EventReceiver<T>> make_event_channel(
    std::size_t capacity, std::shared_ptr<EventBell> bell = nullptr) {
  auto state = std::make_shared<typename EventSender<T>::State>(capacity, std::move(bell));
  return {EventSender<T>(state), EventReceiver<T>(state)};
}

// Waits up to `timeout` until one of the receivers is ready; all were made with `bell`. True
// when one is. The rings are read before the receivers are looked at, so a send that lands
// after the look still ends the wait.
template <class T, class... More>
bool wait_any(EventBell& bell, std::chrono::milliseconds timeout, const EventReceiver<T>& first,
              const More&... more) {
  std::unique_lock lock(bell.mutex);
  const std::uint64_t seen = bell.rings;
  const auto any_ready = [&] { return first.ready() || (more.ready() || ...); };
  if (any_ready()) return true;
  bell.rung.wait_for(lock, timeout, [&] { return bell.rings != seen; });
  lock.unlock();
  return any_ready();
}

}  // namespace bravindle::driver
