/*
 * Shares one boolean between a sender and its receivers, which can read it or block until it turns
 * true. Both sides hold the same State through a shared_ptr, so receivers may outlive the sender.
 * Changes are made under the state's mutex and then announced on its condition variable. The
 * sender's destruction also wakes the waiters, so a wait can end without the value being true.
 */
#include "fenra/server/watch.hpp"

namespace fenra::server {

struct WatchSender::State {
  mutable std::mutex mutex;  // guards value, sender_alive, receivers, waits
  mutable std::condition_variable changed;
  bool value = false;
  bool sender_alive = true;
  std::size_t receivers = 0;
  // Counts waits that found the value false with the sender alive, and so had to block; waits
  // satisfied on entry are not counted.
  std::uint64_t waits = 0;
};

WatchSender::WatchSender() : state_(std::make_shared<State>()) {}

WatchSender::~WatchSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a receiver between testing its predicate and going to sleep
    // cannot miss the wake-up.
    state_->sender_alive = false;
  }
  state_->changed.notify_all();
}

void WatchSender::send(bool value) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
  }
  state_->changed.notify_all();
}

WatchReceiver WatchSender::subscribe() const { return WatchReceiver(state_); }

std::size_t WatchSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

std::uint64_t WatchSender::waits() const {
  std::lock_guard lock(state_->mutex);
  return state_->waits;
}

WatchReceiver::WatchReceiver(std::shared_ptr<WatchSender::State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

WatchReceiver::WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}

// Takes over the other receiver's registration, so the count does not change. The moved-from
// receiver has no state: it reads false, reports the sender gone, and its waits return at once.
WatchReceiver::WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)) {}

WatchReceiver::~WatchReceiver() { release(); }

void WatchReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
  state_.reset();
}

bool WatchReceiver::value() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool WatchReceiver::sender_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sender_alive;
}

// True means the value is true or the sender is gone, so a caller that needs to know which must
// ask value() or sender_gone(). False means the timeout passed with neither.
bool WatchReceiver::wait_for_true(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  if (!state_->value && state_->sender_alive) ++state_->waits;
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->value || !state_->sender_alive; });
}

void WatchReceiver::wait_for_true() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->value && state_->sender_alive) ++state_->waits;
  state_->changed.wait(lock, [&] { return state_->value || !state_->sender_alive; });
}

}  // namespace fenra::server
