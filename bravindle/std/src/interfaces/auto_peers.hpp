#pragma once

// The automatic interface's peers: the table of peers its orchestrator keeps, the handling of one
// received discovery datagram, the attribution of a data datagram to its peer and the periodic
// upkeep (timeouts, reverse peering, carrier). All run inside the orchestrator's task, which
// alone touches the table and the NIC records, so none of them locks; each takes the current
// instant from its caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bravindle/std/interface.hpp"
#include "bravindle/std/interface_build.hpp"
#include "fenra/base/log.hpp"
#include "interfaces/auto_sockets.hpp"

namespace bravindle::interfaces::detail {

using AutoClock = std::chrono::steady_clock;

inline constexpr std::size_t kAutoPeerMtu = 1196;
inline constexpr std::size_t kAutoPeerQueue = 64;
inline constexpr std::chrono::milliseconds kAutoBeaconPeriod{1600};
inline constexpr std::chrono::seconds kAutoUpkeepPeriod{4};
inline constexpr std::chrono::seconds kAutoPeerTimeout{22};
inline constexpr std::chrono::milliseconds kAutoReversePeering{5200};
inline constexpr std::chrono::milliseconds kAutoEchoTimeout{6500};
inline constexpr std::chrono::seconds kAutoNicRecheck{10};

struct PeerKey {
  Ipv6Bytes address{};
  std::uint16_t port = 0;
  bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept;
};

struct AutoPeer {
  std::string nic_name;
  std::uint32_t nic_index = 0;
  AutoClock::time_point last_heard;
  AutoClock::time_point last_reverse_peering;
  IncomingSender incoming;
  std::shared_ptr<InterfaceStatus> status;
};

using PeerTable = std::unordered_map<PeerKey, AutoPeer, PeerKeyHash>;

// The latest number of peers, read by the node's discovery; the registry holds one share, so a
// share count above one means a reader is attached.
using PeerCountWatch = std::shared_ptr<std::atomic<std::size_t>>;

// What discovery handling needs of the orchestrator besides the datagram and its NIC.
struct DiscoveryScope {
  const AutoInterfaceSettings& settings;
  const std::optional<std::string>& group_tag;
  const AutoInstanceId& instance_id;
  PeerTable& peers;
  InterfaceIdCounter& ids;
  PeerCountWatch& peer_count;
  Sender<InterfaceHandle>& registrations;
  boost::asio::any_io_executor runtime;  // where the peers' send tasks run
};

// One datagram heard on a NIC's multicast or unicast socket, from `source`.
void handle_discovery_packet(std::span<const std::uint8_t> datagram, const Ipv6Bytes& source,
                             NicSockets& nic, DiscoveryScope& scope, AutoClock::time_point now);

enum class DataOutcome : std::uint8_t { Empty, Duplicate, UnknownPeer, Closed, Full, Queued };

// One datagram heard on a data socket: checked against the duplicate filter, attributed to the
// peer of its address and port (else the first of its address), counted and offered to the
// peer's incoming queue without waiting.
DataOutcome deliver_data_frame(std::span<const std::uint8_t> frame, const Ipv6Bytes& source,
                               std::uint16_t source_port, PeerTable& peers,
                               AutoDuplicateFilter& duplicates, AutoClock::time_point now);

// A reverse-peering announcement due: from the multicast socket of NIC `nic` to `to`.
struct ReversePeering {
  std::size_t nic = 0;
  Ipv6Bytes to{};
  std::uint32_t scope_id = 0;
};

// The line the NIC search logs: after check `check` found no usable NIC, or once one was found
// at `check` (none when it was there at the first check); `seconds` since the search began.
struct AutoSearchLine {
  fenra::base::log::Level level;
  std::string text;
};
AutoSearchLine nic_search_miss_line(unsigned check, long seconds);
std::optional<std::string> nic_search_found_line(unsigned check, long seconds);

// One upkeep tick at `now`: times out peers silent for longer than `peer_timeout` (publishing
// the count when any went), paces reverse peering (the sends to make are returned, in no
// particular order) and judges each NIC's carrier by its own echo.
std::vector<ReversePeering> upkeep_peers(PeerTable& peers, std::vector<NicSockets>& nics,
                                         std::vector<bool>& carrier_lost,
                                         const PeerCountWatch& peer_count,
                                         AutoClock::time_point now,
                                         AutoClock::duration peer_timeout = kAutoPeerTimeout);

// The sending end of one peer: frames from the outgoing queue go to the peer's address and data
// port through the NIC's shared data socket until the node drops the peer's handle.
void spawn_peer_send_task(const boost::asio::any_io_executor& runtime, OutgoingReceiver outgoing,
                          std::shared_ptr<boost::asio::ip::udp::socket> socket,
                          const Ipv6Bytes& address, std::uint16_t port, std::uint32_t scope_id,
                          std::shared_ptr<InterfaceStatus> status);

// Sends one datagram without waiting; the error text on failure.
std::optional<std::string> send_datagram(int fd, std::span<const std::uint8_t> bytes,
                                         const Ipv6Bytes& address, std::uint16_t port,
                                         std::uint32_t scope_id);

}  // namespace bravindle::interfaces::detail

namespace bravindle::interfaces::detail {

// Derives the section's multicast group and spawns its orchestrator on the runtime: it waits for
// a usable NIC, then serves the NICs' sockets, announces, keeps the peer table and registers the
// peers through `registrations` until the node's side of that queue is gone. A failing
// derivation is logged and nothing is spawned.
void spawn_auto_interface(boost::asio::io_context& runtime, AutoInterfaceSettings settings,
                          std::shared_ptr<InterfaceIdCounter> ids,
                          Sender<InterfaceHandle> registrations, PeerCountWatch peer_count);

}  // namespace bravindle::interfaces::detail
