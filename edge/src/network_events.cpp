// The network-event bus and the transport's event records.

#include "fenra/edge/network_events.hpp"

#include <utility>

namespace fenra::edge {

// The views point at string literals, so callers may keep them. With no default case, a compiler
// that checks enum switches can warn when a new kind is not named here.
std::string_view network_event_kind_name(NetworkEventKind kind) noexcept {
  switch (kind) {
    case NetworkEventKind::AnnounceReceived:
      return "AnnounceReceived";
    case NetworkEventKind::AnnounceSent:
      return "AnnounceSent";
    case NetworkEventKind::PathDiscovered:
      return "PathDiscovered";
    case NetworkEventKind::PathLost:
      return "PathLost";
    case NetworkEventKind::LinkEstablished:
      return "LinkEstablished";
    case NetworkEventKind::LinkDropped:
      return "LinkDropped";
    case NetworkEventKind::TransportUp:
      return "TransportUp";
    case NetworkEventKind::TransportDown:
      return "TransportDown";
    case NetworkEventKind::KeyRotated:
      return "KeyRotated";
    case NetworkEventKind::SignatureFailure:
      return "SignatureFailure";
    case NetworkEventKind::PolicyBlock:
      return "PolicyBlock";
    case NetworkEventKind::ResourcePressure:
      return "ResourcePressure";
    case NetworkEventKind::TrustShortCircuited:
      return "TrustShortCircuited";
    case NetworkEventKind::Lagged:
      return "Lagged";
  }
  // Reached only by a value that matches none of the enumerators above.
  return "Lagged";
}

std::string_view network_event_severity_name(NetworkEventSeverity severity) noexcept {
  switch (severity) {
    case NetworkEventSeverity::Info:
      return "info";
    case NetworkEventSeverity::Warning:
      return "warning";
    case NetworkEventSeverity::Error:
      return "error";
  }
  // A value outside the listed severities reads as the gravest one.
  return "error";
}

// Decides which category listeners hear an event sent through publish. A new kind falls to the
// default, and so reaches the all channel alone, until it is given a case.
NetworkEventChannel network_event_channel_of(NetworkEventKind kind) noexcept {
  switch (kind) {
    case NetworkEventKind::AnnounceReceived:
    case NetworkEventKind::AnnounceSent:
      return NetworkEventChannel::Announces;
    case NetworkEventKind::LinkEstablished:
    case NetworkEventKind::LinkDropped:
      return NetworkEventChannel::LinkEvents;
    case NetworkEventKind::TransportUp:
    case NetworkEventKind::TransportDown:
      return NetworkEventChannel::InterfaceEvents;
    case NetworkEventKind::PathDiscovered:
    case NetworkEventKind::PathLost:
      return NetworkEventChannel::PathEvents;
    case NetworkEventKind::ResourcePressure:
    case NetworkEventKind::TrustShortCircuited:
      return NetworkEventChannel::ResourceEvents;
    // KeyRotated, SignatureFailure, PolicyBlock and Lagged have no category of their own.
    default:
      return NetworkEventChannel::All;
  }
}

// Each channel has its own sender of the same capacity. The all channel takes the events of every
// category, so it goes through that capacity fastest.
NetworkEventBus::NetworkEventBus(std::size_t capacity)
    : announces_(capacity),
      link_events_(capacity),
      interface_events_(capacity),
      path_events_(capacity),
      resource_events_(capacity),
      all_(capacity) {}

// The reference points into the bus, so it must not outlive it. All, like an unlisted value, ends
// at the all channel's sender.
const BroadcastSender<NetworkEvent>& NetworkEventBus::sender(NetworkEventChannel channel) const {
  switch (channel) {
    case NetworkEventChannel::Announces:
      return announces_;
    case NetworkEventChannel::LinkEvents:
      return link_events_;
    case NetworkEventChannel::InterfaceEvents:
      return interface_events_;
    case NetworkEventChannel::PathEvents:
      return path_events_;
    case NetworkEventChannel::ResourceEvents:
      return resource_events_;
    case NetworkEventChannel::All:
      break;
  }
  return all_;
}

void NetworkEventBus::publish_on(NetworkEventChannel channel, NetworkEvent event) const {
  // The category first, so that a listener of the all channel never sees an event before the
  // category's own listeners could.
  if (channel != NetworkEventChannel::All) sender(channel).send(event);
  // The category got a copy above, so the original can be moved here. An event whose channel is
  // All skips that first send and is therefore delivered once, not twice.
  all_.send(std::move(event));
}

// Routes by kind alone; severity and the other fields play no part.
void NetworkEventBus::publish(NetworkEvent event) const {
  publish_on(network_event_channel_of(event.kind), std::move(event));
}

// Overrides the usual routing: whatever its kind, the event goes to the path listeners and the all
// channel. A PolicyBlock sent this way reaches path listeners, which publish would not do.
void NetworkEventBus::publish_path_event(NetworkEvent event) const {
  publish_on(NetworkEventChannel::PathEvents, std::move(event));
}

// Same override for the resource channel.
void NetworkEventBus::publish_resource_event(NetworkEvent event) const {
  publish_on(NetworkEventChannel::ResourceEvents, std::move(event));
}

// Subscribing to both a category and All yields two copies of each event in that category.
BroadcastReceiver<NetworkEvent> NetworkEventBus::subscribe(NetworkEventChannel channel) const {
  return sender(channel).subscribe();
}

std::shared_ptr<NetworkEventBus> new_network_event_bus(std::size_t capacity) {
  return std::make_shared<NetworkEventBus>(capacity);
}

namespace {

// Fills the fields shared by the transport's records; callers add hashes, data or link id
// afterwards. The time is taken when the record is built, not when it is published.
NetworkEvent transport_record(NetworkEventKind kind, NetworkEventSeverity severity,
                              std::optional<std::string> peer_key_id, std::string message) {
  NetworkEvent event;
  event.at = base::Instant::now();
  event.kind = kind;
  event.severity = severity;
  event.message = std::move(message);
  event.peer_key_id = std::move(peer_key_id);
  event.transport_id = std::string(TRANSPORT_ID_RETICULUM);
  return event;
}

// The event owns its bytes, so it can wait in a channel after the caller's buffer is gone. An
// empty span gives an empty vector.
std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

NetworkEvent announce_event(std::optional<std::string> peer_key_id,
                            std::span<const std::uint8_t> identity_hash,
                            std::span<const std::uint8_t> app_data, std::string message) {
  NetworkEvent event =
      transport_record(NetworkEventKind::AnnounceReceived, NetworkEventSeverity::Info,
                       std::move(peer_key_id), std::move(message));
  event.identity_hash = copy_of(identity_hash);
  event.app_data = copy_of(app_data);
  return event;
}

// Keeps the AnnounceReceived kind, so publish sends it to the same listeners as an accepted
// announce. They must look at the Warning severity or the message to tell the two apart.
NetworkEvent announce_recompute_dropped_event(std::optional<std::string> peer_key_id,
                                              std::span<const std::uint8_t> identity_hash,
                                              std::span<const std::uint8_t> app_data) {
  NetworkEvent event = transport_record(
      NetworkEventKind::AnnounceReceived, NetworkEventSeverity::Warning, std::move(peer_key_id),
      "announce dropped: destination_hash does not recompute from announce identity (AV-42, "
      "RequireTransportBinding)");
  event.identity_hash = copy_of(identity_hash);
  event.app_data = copy_of(app_data);
  return event;
}

// The severity is Info for every kind, dropped links included. The kind is not checked, and
// publish takes the link channel only for LinkEstablished and LinkDropped.
NetworkEvent link_event(NetworkEventKind kind, const std::array<std::uint8_t, 16>& link_id,
                        std::optional<std::string> peer_key_id, std::string message) {
  NetworkEvent event = transport_record(kind, NetworkEventSeverity::Info, std::move(peer_key_id),
                                        std::move(message));
  event.link_id = std::vector<std::uint8_t>(link_id.begin(), link_id.end());
  return event;
}

}  // namespace fenra::edge
