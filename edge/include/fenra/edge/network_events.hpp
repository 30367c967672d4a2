#pragma once

// The edge's network-event bus: what happens on the node's network (announces, links,
// transports, paths, resource pressure) fanned out to in-process listeners.
//
// Six broadcast channels of one capacity: five categories and one that carries every event in
// the order it was published. An emitter sends a copy to the event's category and then the
// event itself to the all channel; it never waits and never fails, and a channel without
// listeners drops the event. Listeners take a receiver from one channel; the bus holds only the
// sending sides, so a channel ends for its listeners when the bus (and every copy of its
// senders) is gone.
//
// Threads: emitters run on transport and run-loop threads; every member may be used from any
// thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/broadcast.hpp"

namespace fenra::edge {

// By value 0 to 13; the numbers travel with the record.
enum class NetworkEventKind : std::uint8_t {
  AnnounceReceived = 0,
  AnnounceSent = 1,
  PathDiscovered = 2,
  PathLost = 3,
  LinkEstablished = 4,
  LinkDropped = 5,
  TransportUp = 6,
  TransportDown = 7,
  KeyRotated = 8,
  SignatureFailure = 9,
  PolicyBlock = 10,
  ResourcePressure = 11,
  TrustShortCircuited = 12,
  Lagged = 13,
};

// "AnnounceReceived", ... "Lagged".
std::string_view network_event_kind_name(NetworkEventKind kind) noexcept;

enum class NetworkEventSeverity : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

// "info", "warning", "error".
std::string_view network_event_severity_name(NetworkEventSeverity severity) noexcept;

// One event of the bus. Every optional member an emitter does not name stays absent.
struct NetworkEvent {
  base::Instant at;
  NetworkEventKind kind = NetworkEventKind::AnnounceReceived;
  NetworkEventSeverity severity = NetworkEventSeverity::Info;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> aspect;
  std::optional<std::vector<std::uint8_t>> identity_hash;
  std::optional<std::vector<std::uint8_t>> app_data;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
  std::optional<std::vector<std::uint8_t>> link_id;
  std::optional<std::vector<std::uint8_t>> destination_hash;
  std::optional<std::uint32_t> hops;
  std::optional<std::string> resource_kind;
  std::optional<double> measurement;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> lagged_count;
};

// The category an event's kind is published under (besides the all channel). Kinds of no
// category (key rotation, signature failures, policy blocks, lag reports) go to the all channel
// only; a trust drop carries a resource measurement and goes with the resource events.
enum class NetworkEventChannel : std::uint8_t {
  Announces = 0,
  LinkEvents = 1,
  InterfaceEvents = 2,
  PathEvents = 3,
  ResourceEvents = 4,
  All = 5,
};
NetworkEventChannel network_event_channel_of(NetworkEventKind kind) noexcept;

class NetworkEventBus {
 public:
  // Six channels of `capacity` events each, with no listener; a capacity of 0 is refused
  // (std::invalid_argument).
  explicit NetworkEventBus(std::size_t capacity);

  // Sends the event on its kind's category (when it has one), then on the all channel.
  void publish(NetworkEvent event) const;
  // The same with the category named by the caller.
  void publish_path_event(NetworkEvent event) const;
  void publish_resource_event(NetworkEvent event) const;

  // A new listener of one channel: every event published from now on.
  BroadcastReceiver<NetworkEvent> subscribe(NetworkEventChannel channel) const;

  std::size_t capacity() const noexcept { return all_.capacity(); }
  const BroadcastSender<NetworkEvent>& sender(NetworkEventChannel channel) const;

 private:
  void publish_on(NetworkEventChannel channel, NetworkEvent event) const;

  // In the order of NetworkEventChannel.
  BroadcastSender<NetworkEvent> announces_;
  BroadcastSender<NetworkEvent> link_events_;
  BroadcastSender<NetworkEvent> interface_events_;
  BroadcastSender<NetworkEvent> path_events_;
  BroadcastSender<NetworkEvent> resource_events_;
  BroadcastSender<NetworkEvent> all_;
};

// The capacity hosts build the bus with.
inline constexpr std::size_t kNetworkEventBusCapacity = 1024;

std::shared_ptr<NetworkEventBus> new_network_event_bus(std::size_t capacity);

// ---- the transport's records: stamped now, transport "reticulum-rs", nothing else set ----

inline constexpr std::string_view TRANSPORT_ID_RETICULUM = "reticulum-rs";

// AnnounceReceived, info.
NetworkEvent announce_event(std::optional<std::string> peer_key_id,
                            std::span<const std::uint8_t> identity_hash,
                            std::span<const std::uint8_t> app_data, std::string message);
// AnnounceReceived, warning, with the fixed message of an announce whose destination does not
// recompute from its identity.
NetworkEvent announce_recompute_dropped_event(std::optional<std::string> peer_key_id,
                                              std::span<const std::uint8_t> identity_hash,
                                              std::span<const std::uint8_t> app_data);
// The given kind, info, with the link id copied.
NetworkEvent link_event(NetworkEventKind kind, const std::array<std::uint8_t, 16>& link_id,
                        std::optional<std::string> peer_key_id, std::string message);

}  // namespace fenra::edge
