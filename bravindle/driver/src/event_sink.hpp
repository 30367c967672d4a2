#pragma once

// Event delivery to the host over two bounded channels, owned by the event loop. Nothing here
// waits: a control-plane event that finds its channel full is counted and announced later by a
// ControlPlaneOverflow marker; a channel message that finds the data channel full is parked in
// arrival order (never shed); other data events are shed and counted.

#include <deque>

#include "bravindle/driver/node.hpp"

namespace bravindle::driver::detail {

// Whether the event travels on the control-plane channel.
bool is_control_event(const NodeEvent& event);

class EventSink {
 public:
  EventSink(interfaces::Sender<NodeEvent> control, interfaces::Sender<NodeEvent> data,
            EventCounters& counters, std::size_t control_capacity)
      : control_(std::move(control)),
        data_(std::move(data)),
        counters_(counters),
        control_capacity_(control_capacity) {}

  void deliver(NodeEvent event);
  // Offers the parked channel messages again; true when some remain.
  bool drain_pending();
  std::size_t pending() const { return pending_.size(); }

 private:
  void send_control(NodeEvent event);

  interfaces::Sender<NodeEvent> control_;
  interfaces::Sender<NodeEvent> data_;
  EventCounters& counters_;
  std::size_t control_capacity_;
  std::deque<NodeEvent> pending_;
  std::uint64_t pending_dropped_ = 0;
  std::uint64_t next_report_at_ = 1;
};

}  // namespace bravindle::driver::detail
