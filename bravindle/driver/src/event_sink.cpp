#include "event_sink.hpp"

#include <string>

#include "fenra/base/log.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver";

constexpr const char* kEventNames[] = {
    "AnnounceReceived",
    "PathFound",
    "PathRequestReceived",
    "PathLost",
    "PacketReceived",
    "PacketDeliveryConfirmed",
    "DeliveryFailed",
    "LinkEstablished",
    "MessageReceived",
    "LinkDataReceived",
    "LinkStale",
    "LinkRecovered",
    "ChannelRetransmit",
    "LinkIdentified",
    "LinkClosed",
    "LinkRefused",
    "AnnounceLearnedNotRelayed",
    "RelayDecided",
    "AnnounceTransmitted",
    "PacketProofRequested",
    "LinkProofRequested",
    "LinkDeliveryConfirmed",
    "LinkDeliveryFailed",
    "ResourceAdvertised",
    "ResourceTransferStarted",
    "ResourceProgress",
    "ResourceCompleted",
    "ResourceFailed",
    "RequestReceived",
    "ResponseReceived",
    "RequestTimedOut",
    "InterfaceDown",
    "PeerCongested",
    "FramesDropped",
    "ControlPlaneOverflow",
    "CoreProcessorPanicked",
};
static_assert(std::size(kEventNames) == std::variant_size_v<NodeEvent>);

std::uint64_t sat_double(std::uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : v * 2; }

void warn_closed(const NodeEvent& event) {
  log::warn(kTarget, "host event channel closed; event dropped",
            {{"event", "EVENT_CHANNEL_CLOSED"}, {"dropped_event_type", event_type_name(event)}});
}

}  // namespace

const char* event_type_name(const NodeEvent& event) { return kEventNames[event.index()]; }

std::optional<NodeEvent> take_overflow_marker(OverflowMarkerState& state, bool force) {
  if (!state.pending_dropped || state.pending_dropped->load() == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!force && state.last_marker && now - *state.last_marker < state.min_interval) {
    return std::nullopt;
  }
  const std::uint64_t dropped = state.pending_dropped->exchange(0);
  if (dropped == 0) return std::nullopt;
  state.last_marker = now;
  log::warn(kTarget, "control-plane events were dropped",
            {{"event", "CONTROL_PLANE_OVERFLOW"}, {"dropped_count", dropped}});
  return NodeEvent{node_event::ControlPlaneOverflow{dropped}};
}

namespace detail {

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

void EventSink::deliver_control(NodeEvent event) {
  switch (control_.try_send(event)) {
    case Offer::Placed: {
      const std::size_t cap = control_.capacity();
      const std::size_t free = control_.free_slots();
      const std::size_t queued = cap > free ? cap - free : 0;
      if (cap > 0) {
        if (queued >= cap * 8 / 10 && !watermark_warned_) {
          watermark_warned_ = true;
          log::warn(kTarget, "control-plane event channel filling up",
                    {{"event", "CONTROL_PLANE_WATERMARK"},
                     {"queued", static_cast<std::uint64_t>(queued)},
                     {"queue_capacity", static_cast<std::uint64_t>(cap)},
                     {"queue_pct", static_cast<std::uint64_t>(queued * 100 / cap)}});
        } else if (2 * queued <= cap && watermark_warned_) {
          watermark_warned_ = false;
        }
      }
      return;
    }
    case Offer::Closed:
      warn_closed(event);
      return;
    case Offer::Full:
      break;
  }
  counters_.control_dropped_total.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t n = pending_dropped_->fetch_add(1) + 1;
  if (n == 1) next_report_at_ = 1;
  if (n >= next_report_at_) {
    const std::uint64_t next = sat_double(next_report_at_);
    log::warn(kTarget, "control-plane event channel full; event dropped",
              {{"event", "EVENT_CHANNEL_FULL"},
               {"queue_capacity", static_cast<std::uint64_t>(control_.capacity())},
               {"dropped_event_type", event_type_name(event)},
               {"pending_dropped", n},
               {"next_report_at", next}});
    next_report_at_ = next;
  }
}

void EventSink::deliver_event(NodeEvent event) {
  if (is_control_event(event)) {
    deliver_control(std::move(event));
    return;
  }
  flush_pending_events();
  const bool message = std::holds_alternative<node_event::MessageReceived>(event);
  if (message && !pending_.empty()) {
    park(std::move(event));  // behind the parked ones, to keep their order
    return;
  }
  switch (data_.try_send(event)) {
    case Offer::Placed:
      return;
    case Offer::Closed:
      warn_closed(event);
      return;
    case Offer::Full:
      break;
  }
  if (message) {
    park(std::move(event));
  } else {
    counters_.data_dropped_total.fetch_add(1, std::memory_order_relaxed);
    log::trace(kTarget, "data event dropped (backpressure)",
               {{"dropped_event_type", event_type_name(event)}});
  }
}

void EventSink::park(NodeEvent event) {
  if (pending_.size() >= kMaxPendingMessages) {
    counters_.data_dropped_total.fetch_add(1, std::memory_order_relaxed);
    log::trace(kTarget, "data event dropped (pending queue full)",
               {{"dropped_event_type", event_type_name(event)},
                {"pending", static_cast<std::uint64_t>(pending_.size())}});
    return;
  }
  pending_.push_back(std::move(event));
}

void EventSink::flush_pending_events() {
  while (!pending_.empty()) {
    switch (data_.try_send(pending_.front())) {
      case Offer::Placed:
        pending_.pop_front();
        continue;
      case Offer::Full:
        return;
      case Offer::Closed:
        warn_closed(pending_.front());
        pending_.clear();
        return;
    }
  }
}

std::size_t EventSink::data_headroom() const {
  const std::size_t free = data_.free_slots();
  return free > pending_.size() ? free - pending_.size() : 0;
}

}  // namespace detail
}  // namespace bravindle::driver
