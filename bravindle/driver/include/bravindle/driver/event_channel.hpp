#pragma once

// The bounded channel that carries node events to the host. The event loop is its only
// producer and never waits on it; the host's consumer reads at its own pace, from any thread.
// Dropping the receiving end closes the channel for the producer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bravindle::driver {

enum class Offer : std::uint8_t { Placed, Full, Closed };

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
  }
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) = delete;
  EventSender(const EventSender&) = delete;

 private:
  template <class U>
  friend std::pair<EventSender<U>, EventReceiver<U>> make_event_channel(std::size_t capacity);
  friend class EventReceiver<T>;
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity;
    bool receiver_alive = true;
    bool sender_alive = true;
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
  friend std::pair<EventSender<U>, EventReceiver<U>> make_event_channel(std::size_t capacity);
  explicit EventReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<EventSender<T>, EventReceiver<T>> make_event_channel(std::size_t capacity) {
  auto state = std::make_shared<typename EventSender<T>::State>(capacity);
  return {EventSender<T>(state), EventReceiver<T>(state)};
}

}  // namespace bravindle::driver
