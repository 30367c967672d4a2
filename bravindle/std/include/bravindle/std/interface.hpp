#pragma once

// What the node and an interface's tasks share: the interface id, the status record, the frame
// channels, the connected signal and the optional notification and detach channels.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bravindle/std/channel.hpp"

namespace bravindle::interfaces {

using InterfaceId = std::uint64_t;

// The node's shared counter of interface ids; take() returns the value before the increment.
class InterfaceIdCounter {
 public:
  InterfaceId take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{0};
};

// Radio figures a radio interface reports; guarded by InterfaceStatus::radio_mutex.
struct RadioStats {
  std::optional<int> last_rssi;
  std::optional<double> last_snr;
  std::optional<double> airtime_short;
  std::optional<double> airtime_long;
  std::optional<double> channel_load_short;
  std::optional<double> channel_load_long;
  std::optional<int> noise_floor;
  std::optional<std::uint8_t> battery_state;  // 0 to 3
  std::optional<std::uint8_t> battery_percent;
  std::optional<int> temperature;  // degrees Celsius, present only when the report was valid
};

// Shared by reference count between the node and the interface's tasks. Counters only ever grow,
// by atomic addition; `online` is written only by the task that owns the medium, with release
// ordering.
struct InterfaceStatus {
  explicit InterfaceStatus(bool created_online = false) : online(created_online) {}

  std::atomic<bool> online;
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<std::uint64_t> dropped_bytes{0};
  std::atomic<std::uint64_t> direct_ingress_drops{0};
  std::atomic<std::uint64_t> oversize_drops{0};  // datagrams too long for the medium's buffer
  std::atomic<std::uint64_t> tx_unaccounted{0};  // radio frames the device never keyed

  mutable std::mutex radio_mutex;  // guards radio
  RadioStats radio;
};

struct OutgoingFrame {
  std::vector<std::uint8_t> bytes;
  bool high_priority = false;
};

using Frame = std::vector<std::uint8_t>;
using IncomingSender = Sender<Frame>;
using IncomingReceiver = Receiver<Frame>;
using OutgoingSender = Sender<OutgoingFrame>;
using OutgoingReceiver = Receiver<OutgoingFrame>;
using NotifySender = Sender<InterfaceId>;  // reconnect and connect channels

// The two channels of one interface, each of the given capacity (above 0). The node keeps
// incoming_rx and outgoing_tx; the task takes the other two ends.
struct ChannelPair {
  IncomingSender incoming_tx;
  IncomingReceiver incoming_rx;
  OutgoingSender outgoing_tx;
  OutgoingReceiver outgoing_rx;
};
ChannelPair make_channel_pair(std::size_t capacity);

// Set once, never reset; waiters are woken only by the firing that found it clear.
class ConnectedSignal {
 public:
  explicit ConnectedSignal(bool fired = false) : fired_(fired) {}

  // True when this call set the flag.
  bool fire();
  bool is_fired() const;
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;  // guards fired_ (with the condition variable)
  mutable std::condition_variable waiters_;
  bool fired_;
};

// One-shot detach request: sending on the sender, or dropping it, completes the receiver.
using DetachSender = Sender<bool>;
using DetachReceiver = Receiver<bool>;
inline std::pair<DetachSender, DetachReceiver> make_detach_signal() {
  return make_channel<bool>(1);
}

// Offers an id without waiting; a missing, full or closed channel drops it.
void offer_id(NotifySender* channel, InterfaceId id);

}  // namespace bravindle::interfaces
