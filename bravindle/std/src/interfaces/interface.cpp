/*
 * Creates the paired frame channels of an interface, lets threads wait for a one-time connected
 * signal, and offers interface ids without insisting on delivery.
 */
#include "bravindle/std/interface.hpp"

namespace bravindle::interfaces {

ChannelPair make_channel_pair(std::size_t capacity) {
  auto [in_tx, in_rx] = make_channel<Frame>(capacity);
  auto [out_tx, out_rx] = make_channel<OutgoingFrame>(capacity);
  return {std::move(in_tx), std::move(in_rx), std::move(out_tx), std::move(out_rx)};
}

bool ConnectedSignal::fire() {
  {
    std::lock_guard lock(mutex_);
    // The flag is never lowered, so only the first call returns true and wakes the waiters.
    if (fired_) return false;
    fired_ = true;
  }
  waiters_.notify_all();
  return true;
}

bool ConnectedSignal::is_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool ConnectedSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return waiters_.wait_for(lock, timeout, [&] { return fired_; });
}

// A null or empty sender is skipped, and the outcome of the send is not reported.
void offer_id(NotifySender* channel, InterfaceId id) {
  if (channel == nullptr || !*channel) return;
  InterfaceId value = id;
  (void)channel->try_send(value);
}

}  // namespace bravindle::interfaces
