#pragma once

// The answers of the management requests that read the node's tables: the interface statistics
// document, the lowest interface bitrate, the path, rate, identity, link and discovered-interface
// tables and the transport table dump. Each is built as one value of the pickle value model from
// a snapshot of the locked node core; the caller encodes it. None of them fails.
//
// Lock order: the caller holds the node core; inside, the traffic registry (the live interface
// handles), then the interface registry, then one traffic entry's mutex or one status's radio
// mutex at a time, each taken and released at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bravindle/core/node.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/driver/management_request.hpp"
#include "bravindle/std/interface.hpp"

namespace bravindle::interfaces {
struct NodeCore;
}

namespace bravindle::driver {

struct DiscoveredInterface;

namespace detail {
struct TrafficRegistry;
}

// The monotonic instant the node counts its time stamps from, with the two clocks it is read
// against (tests drive both; an instant alone reads the system's).
struct ClockOrigin {
  ClockOrigin() = default;
  ClockOrigin(std::chrono::steady_clock::time_point at) : instant(at) {}  // NOLINT: implicit

  std::chrono::steady_clock::time_point instant;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

// The Unix time of the origin in seconds: the wall clock now (0 before the epoch) minus the
// time elapsed since the origin (nothing subtracted for an origin that lies ahead).
double instant_to_unix_seconds(const ClockOrigin& origin);

// One dictionary of the pairs, ordered by key by a stable sort; a key that repeats an earlier
// one replaces its value.
PickleValue build_dict_value(std::vector<std::pair<PickleValue, PickleValue>> pairs);

// An unsigned count in the value model: an integer, or a big integer beyond 2^63 - 1.
PickleValue count_value(std::uint64_t v);

// --- interface statistics ---

// One interface as the statistics document shows it, gathered before it becomes a dictionary.
struct InterfaceStatsRecord {
  InterfaceId id = 0;
  bool designated = false;
  std::string name;
  std::string short_name;
  std::string type;
  std::uint64_t rxb = 0;
  std::uint64_t txb = 0;
  double rxs = 0;
  double txs = 0;
  std::uint64_t tx_queue_drops = 0;
  std::uint64_t tx_unaccounted = 0;
  std::uint64_t txdrb = 0;
  std::optional<std::uint64_t> mtu;
  bool status = true;
  std::uint8_t mode = 1;
  std::uint64_t bitrate = 0;
  std::optional<std::uint64_t> clients;
  std::optional<std::uint64_t> peers;
  double incoming_announce_frequency = 0;
  double outgoing_announce_frequency = 0;
  double incoming_pr_frequency = 0;
  double outgoing_pr_frequency = 0;
  std::optional<std::uint64_t> announce_rate_target;
  std::optional<std::uint64_t> announce_rate_penalty;
  std::optional<std::uint64_t> announce_rate_grace;
  bool burst_active = false;
  std::uint64_t burst_activated_s = 0;  // whole node-clock seconds; 0 for never
  bool pr_burst_active = false;
  std::uint64_t pr_burst_activated_s = 0;
  std::uint64_t held_announces = 0;
  std::optional<std::uint64_t> ifac_size;
  std::optional<std::string> parent_interface_name;
  std::optional<interfaces::RadioStats> radio;
  std::optional<RadioTimingRecord> timing;
};

// "AutoInterface", "TCPClientInterface", ... for the core's kind code of an interface (11 when
// the core holds none) and its name.
std::string interface_type_name(std::uint8_t kind, std::string_view name);

// One interface's dictionary; `origin_unix` turns burst activation seconds into Unix times.
PickleValue interface_stats_entry(const InterfaceStatsRecord& record, double origin_unix);

// The document: every interface of the core, the registry's parent interfaces, the totals, and
// the transport block when transport is on. Prunes the event-time rings it reads (one stale
// entry per ring).
PickleValue build_interface_stats(StdNodeCore& core, const ClockOrigin& clock_origin,
                                  const detail::TrafficRegistry& live,
                                  interfaces::NodeCore& registry, std::uint64_t peer_sum);

// The smallest bitrate above 0 of the online interfaces and the registry's parent interfaces.
std::optional<std::uint64_t> lowest_interface_bitrate(const StdNodeCore& core,
                                                      const detail::TrafficRegistry& live,
                                                      interfaces::NodeCore& registry);

// --- table answers ---

PickleValue build_path_table(const StdNodeCore& core, const ClockOrigin& clock_origin,
                             std::optional<std::int64_t> max_hops);
PickleValue build_rate_table(const StdNodeCore& core, const ClockOrigin& clock_origin);
PickleValue build_identity_table(const StdNodeCore& core, const ClockOrigin& clock_origin);
// The node's own links, by link id.
PickleValue build_link_table(const StdNodeCore& core);

// One row per discovered-interface record, in the records' order; `now` is the wall clock in
// Unix seconds the records were read at.
PickleValue build_discovered_table(const std::vector<DiscoveredInterface>& records, double now);

// --- transport table dump ---

// The engine's collections with their entry counts and capacities (the packet caches' against
// half the packet hash list capacity), then "known_dest_entries", the mirror's size.
std::vector<TableSize> collection_stats(const StdNodeCore& core, const KnownDestinations& known);

// "collections", "table_sizes", "rows_for" and each table `rows` names. `known` is the node's
// known-destinations mirror, guarded by the core lock like the core.
PickleValue build_transport_tables(const StdNodeCore& core, const ClockOrigin& clock_origin,
                                   const KnownDestinations& known,
                                   const std::vector<std::string>& rows);

// Value helpers the answers and the dispatch share.
namespace detail {
inline PickleValue str_value(std::string_view s) { return PickleValue::of_str(std::string(s)); }
template <class Bytes>
PickleValue bytes_value(const Bytes& b) {
  return PickleValue::of_bytes(std::vector<std::uint8_t>(std::begin(b), std::end(b)));
}
inline PickleValue opt_float(const std::optional<double>& v) {
  return v ? PickleValue::of_float(*v) : PickleValue::none();
}
}  // namespace detail

}  // namespace bravindle::driver
