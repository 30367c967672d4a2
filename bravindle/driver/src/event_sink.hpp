#pragma once

// Event delivery to the host over two bounded channels, owned by the event loop and used only
// on its thread. Nothing here waits: a control-plane event that finds its channel full is
// counted (the host's consumer later takes a ControlPlaneOverflow marker for the gap); a channel
// message that finds the data channel full is parked in arrival order and never shed; other
// data events are shed and counted.

#include <deque>

#include "bravindle/driver/node.hpp"

namespace bravindle::driver::detail {

// Whether the event travels on the control-plane channel.
bool is_control_event(const NodeEvent& event);

// Parked messages beyond this many are dropped and counted as data drops: a host that stops
// reading must not grow the loop's memory without bound. The core is normally held back first
// (its budget is the data headroom), so only a burst larger than the budget reaches the cap.
inline constexpr std::size_t kMaxPendingMessages = 4096;

class EventSink {
 public:
  EventSink(EventSender<NodeEvent> control, EventSender<NodeEvent> data, EventCounters& counters,
            std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped)
      : control_(std::move(control)),
        data_(std::move(data)),
        counters_(counters),
        pending_dropped_(std::move(pending_dropped)) {}

  void deliver_event(NodeEvent event);
  // Moves parked messages into the data channel while it has room.
  void flush_pending_events();
  std::size_t pending() const { return pending_.size(); }
  // Free data slots minus parked messages, never below 0.
  std::size_t data_headroom() const;

 private:
  void deliver_control(NodeEvent event);
  // Parks a message the data channel has no room for, within kMaxPendingMessages.
  void park(NodeEvent event);

  EventSender<NodeEvent> control_;
  EventSender<NodeEvent> data_;
  EventCounters& counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped_;
  std::deque<NodeEvent> pending_;
  std::uint64_t next_report_at_ = 1;
  bool watermark_warned_ = false;
};

}  // namespace bravindle::driver::detail
