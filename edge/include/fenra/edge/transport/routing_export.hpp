#pragma once

// A read-only view of the mesh node's routing state for applications: the path to one
// destination, the whole path table and the announce rate table, as plain records with times
// converted from the node's monotonic clock to wall-clock text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge::transport {

class MeshTransport;

struct RoutingPathRecord {
  MeshDestination destination_hash{};
  std::optional<std::string> peer_key_id;
  std::uint32_t hops = 0;
  std::string local_transport_id;
  std::string transport;
  std::vector<std::uint8_t> next_hop;
  std::string observed_at;
  std::string expires_at;
  bool operator==(const RoutingPathRecord&) const = default;
};

struct RoutingRateRecord {
  MeshDestination destination_hash{};
  std::uint64_t reserved = 0;
  std::uint32_t rate_violations = 0;
  std::optional<std::string> blocked_until;
  bool operator==(const RoutingRateRecord&) const = default;
};

// RFC 3339 text ("+00:00", shortest exact fraction) of a node-clock time, given one reading of
// each clock taken together. A time before the node clock's present lies in the wall clock's past.
std::string node_time_text(std::uint64_t node_ms, std::uint64_t node_now_ms,
                           std::int64_t wall_now_unix_ns);

// None when `destination` is not 16 bytes or the node has no path to it.
std::optional<RoutingPathRecord> routing_path_to(const MeshTransport& transport,
                                                 std::span<const std::uint8_t> destination);
// Every path whose hop count is not above `max_hops` (every path without it), ascending by
// destination hash; one observed_at for the whole list.
std::vector<RoutingPathRecord> routing_path_table(const MeshTransport& transport,
                                                  std::optional<std::uint32_t> max_hops);
// Every announce rate entry, ascending by destination hash.
std::vector<RoutingRateRecord> routing_rate_table(const MeshTransport& transport);

}  // namespace fenra::edge::transport
