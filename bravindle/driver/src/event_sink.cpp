#include "event_sink.hpp"

#include <string>

#include "fenra/base/log.hpp"

namespace bravindle::driver::detail {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver";
}  // namespace

bool is_control_event(const NodeEvent& event) {
  namespace ev = node_event;
  if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
    return !(done->is_sender && done->segment_index != done->total_segments);
  }
  return !(std::holds_alternative<ev::PacketReceived>(event) ||
           std::holds_alternative<ev::PacketDeliveryConfirmed>(event) ||
           std::holds_alternative<ev::DeliveryFailed>(event) ||
           std::holds_alternative<ev::MessageReceived>(event) ||
           std::holds_alternative<ev::LinkDataReceived>(event) ||
           std::holds_alternative<ev::ChannelRetransmit>(event) ||
           std::holds_alternative<ev::AnnounceLearnedNotRelayed>(event) ||
           std::holds_alternative<ev::RelayDecided>(event) ||
           std::holds_alternative<ev::AnnounceTransmitted>(event) ||
           std::holds_alternative<ev::LinkDeliveryConfirmed>(event) ||
           std::holds_alternative<ev::LinkDeliveryFailed>(event) ||
           std::holds_alternative<ev::ResourceTransferStarted>(event) ||
           std::holds_alternative<ev::ResourceProgress>(event));
}

void EventSink::send_control(NodeEvent event) {
  // The marker goes first, so the host learns of the gap before the events after it.
  if (pending_dropped_ > 0) {
    if (control_.try_send(NodeEvent{node_event::ControlPlaneOverflow{pending_dropped_}}) ==
        interfaces::SendStatus::Sent) {
      pending_dropped_ = 0;
      next_report_at_ = 1;
    }
  }
  switch (control_.try_send(event)) {
    case interfaces::SendStatus::Sent:
    case interfaces::SendStatus::Closed:  // the host is gone; nobody to tell
      return;
    case interfaces::SendStatus::Full:
      break;
  }
  ++pending_dropped_;
  counters_.control_dropped_total.fetch_add(1, std::memory_order_relaxed);
  if (pending_dropped_ >= next_report_at_) {
    next_report_at_ = next_report_at_ > UINT64_MAX / 2 ? UINT64_MAX : next_report_at_ * 2;
    log::warn(kTarget, "control-plane event channel full; events dropped",
              {{"event", "EVENT_CHANNEL_FULL"},
               {"dropped", pending_dropped_},
               {"capacity", static_cast<std::uint64_t>(control_capacity_)}});
  }
}

void EventSink::deliver(NodeEvent event) {
  if (is_control_event(event)) {
    send_control(std::move(event));
    return;
  }
  const bool message = std::holds_alternative<node_event::MessageReceived>(event);
  if (message && !pending_.empty()) {
    pending_.push_back(std::move(event));  // behind the parked ones, to keep their order
    return;
  }
  if (data_.try_send(event) != interfaces::SendStatus::Full) return;
  if (message) {
    pending_.push_back(std::move(event));
  } else {
    counters_.data_dropped_total.fetch_add(1, std::memory_order_relaxed);
  }
}

bool EventSink::drain_pending() {
  while (!pending_.empty()) {
    if (data_.try_send(pending_.front()) == interfaces::SendStatus::Full) return true;
    pending_.pop_front();
  }
  return false;
}

}  // namespace bravindle::driver::detail
