/*
 * Two blocking primitives built on mutexes and condition variables: a versioned shutdown signal
 * and a bounded frame queue. Senders and receivers share the state behind each through shared_ptr,
 * so whichever side goes first leaves the other with a valid object to lock. A shutdown receiver
 * compares the version it saw at subscription with the current one, while the queue counts its
 * senders to know when no more frames can come. The two meet in receive_or_shutdown, which
 * registers a callback with the signal so that one wait covers both. Neither mutex is held while
 * the other is taken.
 */
#include "fenra/edge/channels.hpp"

#include <algorithm>
#include <random>

namespace fenra::edge {

namespace detail {

struct ShutdownState {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t version = 0;  // guarded by mutex
  bool sender_alive = true;   // guarded by mutex
  // Wake-ups of waiters that sleep on another condition (the inbound channel's); guarded by
  // mutex, called after it is released.
  std::vector<std::weak_ptr<std::function<void()>>> wakers;

  // Callers change the state under the mutex, release it, then call this. The callbacks are pinned
  // as strong pointers first and run unlocked, because a callback takes the channel's mutex and
  // its waiter may be calling back into this state.
  void notify() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard lock(mutex);
      for (const auto& weak : wakers) {
        if (auto strong = weak.lock()) live.push_back(std::move(strong));
      }
      std::erase_if(wakers, [](const auto& weak) { return weak.expired(); });
    }
    changed.notify_all();
    for (const auto& wake : live) (*wake)();
  }
};

struct ChannelState {
  // A capacity of 0 is raised to 1: send waits for queue size < capacity, which 0 could never
  // satisfy.
  explicit ChannelState(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;  // a frame arrived, the last sender left, or a wake-up
  std::condition_variable writable;  // room appeared, or the receiver left
  std::deque<InboundFrame> queue;    // guarded by mutex
  std::size_t senders = 0;           // guarded by mutex
  bool receiver_alive = true;        // guarded by mutex
  std::uint64_t wakes = 0;           // guarded by mutex: bumped by outside wake-ups
};

}  // namespace detail

// ---- shutdown signal ----

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

// A moved-from sender has no state and ends silently. Otherwise the loss of the sender counts as a
// signal, so waiters are not left asleep.
ShutdownSender::~ShutdownSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->notify();
}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept = default;

// The old signal is moved into a local whose destructor fires at the end of the block, so
// receivers of the replaced signal wake as if the sender had died.
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    ShutdownSender dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

void ShutdownSender::send() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->version;
  }
  state_->notify();
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

// Only sends after this point count: subscribing at version 2 stores 2, and the next send makes it
// 3. The checks below leave seen_ alone, so a receiver that has been signalled stays signalled.
ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
}

bool ShutdownReceiver::signalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_ || !state_->sender_alive;
}

// Returns false only when the timeout passes with neither a send nor the loss of the sender.
bool ShutdownReceiver::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [&] { return state_->version != seen_ || !state_->sender_alive; });
}

void ShutdownReceiver::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->version != seen_ || !state_->sender_alive; });
}

// The list holds only a weak pointer, so the caller must keep the returned token for as long as it
// wants the callback. A signal given before registration does not run it; check signalled() after
// registering.
std::shared_ptr<void> ShutdownReceiver::on_signal(std::function<void()> wake) const {
  auto holder = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lock(state_->mutex);
  // Tokens of finished waits are dropped here, so a loop that waits often holds only the live.
  std::erase_if(state_->wakers, [](const auto& weak) { return weak.expired(); });
  state_->wakers.push_back(holder);
  return holder;
}

// ---- inbound channel ----

InboundSender::InboundSender(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

InboundSender::InboundSender(const InboundSender& other) : InboundSender(other.state_) {}

// The copy is counted before the old count is given up, and its emptied shell then releases
// nothing, so the totals stay exact.
InboundSender& InboundSender::operator=(const InboundSender& other) {
  if (this != &other) {
    InboundSender copy(other);
    release();
    state_ = std::move(copy.state_);
  }
  return *this;
}

// A move hands over the existing count, so senders is left unchanged.
InboundSender::InboundSender(InboundSender&& other) noexcept : state_(std::move(other.state_)) {}

InboundSender& InboundSender::operator=(InboundSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

InboundSender::~InboundSender() { release(); }

// Only the last sender has news for the receiver: the wait in receive also ends on a count of
// zero. The state pointer is dropped after the notification that needs it.
void InboundSender::release() noexcept {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->readable.notify_all();
  state_.reset();
}

// Blocks while the queue is full. False means the receiver has left and the frame was discarded,
// even if there was room.
bool InboundSender::send(InboundFrame frame) const {
  std::unique_lock lock(state_->mutex);
  state_->writable.wait(
      lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(frame));
  lock.unlock();
  state_->readable.notify_one();
  return true;
}

// The channel does not count itself as a sender, so receive returns nullopt at once if called
// before the first sender() call.
InboundChannel::InboundChannel(std::size_t capacity)
    : state_(std::make_shared<detail::ChannelState>(capacity)) {}

InboundChannel::~InboundChannel() { close_receiver(); }

// Frames still queued are discarded. All blocked senders must be woken, since each has to return
// false.
void InboundChannel::close_receiver() {
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  state_->writable.notify_all();
}

InboundSender InboundChannel::sender() const { return InboundSender(state_); }

// Queued frames are handed out even after the last sender has gone; nullopt comes only once they
// are drained.
std::optional<InboundFrame> InboundChannel::receive() {
  std::unique_lock lock(state_->mutex);
  state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  InboundFrame frame = std::move(state_->queue.front());
  state_->queue.pop_front();
  lock.unlock();
  state_->writable.notify_one();
  return frame;
}

InboundChannel::Waited InboundChannel::receive_or_shutdown(const ShutdownReceiver& shutdown) {
  // The signal wakes this wait through the channel's own condition.
  const std::weak_ptr<detail::ChannelState> weak = state_;
  // The token keeps the callback registered until this call returns. The weak pointer covers a
  // callback already pinned by notify that runs after the channel is gone.
  const auto token = shutdown.on_signal([weak] {
    if (const auto state = weak.lock()) {
      {
        std::lock_guard lock(state->mutex);
        ++state->wakes;
      }
      state->readable.notify_all();
    }
  });
  thread_local std::minstd_rand order(std::random_device{}());
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Read the wake count before looking at the signal, so a signal given between the look and
    // the wait still ends the wait.
    const std::uint64_t wakes = state_->wakes;
    // signalled() takes the shutdown mutex, so the channel's is released first to avoid holding
    // both.
    lock.unlock();
    const bool stop = shutdown.signalled();
    lock.lock();
    const bool frame_now = !state_->queue.empty();
    // With a frame and a signal both ready, a coin decides, so a steady flow of frames cannot keep
    // putting off shutdown.
    if (stop && (!frame_now || (order() & 1) == 0)) return {Wake::Shutdown, std::nullopt};
    if (frame_now) {
      InboundFrame frame = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return {Wake::Frame, std::move(frame)};
    }
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->wakes != wakes; });
  }
}

// Also true for a channel that has not yet given out a sender.
bool InboundChannel::closed_and_empty() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0 && state_->queue.empty();
}

}  // namespace fenra::edge
