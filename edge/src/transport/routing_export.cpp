/*
 * Reads the mesh engine's path and announce-rate tables and turns them into records for export.
 * Each export copies what it needs under the node's core lock, together with one reading of the
 * node clock and the wall clock, and does its time formatting after that lock is released. The
 * table exports come out sorted by destination bytes. The peer table has its own lock, taken later
 * and once per path record, so a key id can be newer than the path snapshot it is attached to.
 */
#include "fenra/edge/transport/routing_export.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bravindle/driver/node.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "transport/mesh_transport_state.hpp"
#include "transport/scoped_lane.hpp"

namespace fenra::edge::transport {

namespace {

constexpr std::string_view kTransportWord = "reticulum";

std::int64_t wall_now_unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A plain cast would turn a value above 2^63 - 1 negative, a far future into a distant past. Such
// a value stops at the signed maximum instead.
std::int64_t clamp_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// One reading of both clocks; every time of one export is converted against it.
struct ClockPair {
  // Milliseconds on the engine's clock and Unix nanoseconds on the system clock, read back to back
  // under the core lock so that the two stand for the same moment.
  std::uint64_t node_ms;
  std::int64_t wall_ns;
  std::string text(std::uint64_t node_time) const {
    return node_time_text(node_time, node_ms, wall_ns);
  }
};

// Scans the bindings one by one. If two keys are bound to the same destination, the first in the
// container's order is returned. The key id is copied out while the lock is still held.
std::optional<std::string> key_id_for_destination(const PeerTable& peers,
                                                  const MeshDestination& destination) {
  std::lock_guard lock(peers.mutex);
  for (const auto& [key_id, binding] : peers.peers)
    if (binding.destination == destination) return key_id;
  return std::nullopt;
}

RoutingPathRecord path_record(const PeerTable& peers, const MeshDestination& destination,
                              const bravindle::PathEntry& entry, const std::string& local_id,
                              const std::string& observed_at, const ClockPair& clocks) {
  RoutingPathRecord out;
  out.destination_hash = destination;
  out.peer_key_id = key_id_for_destination(peers, destination);
  out.hops = entry.hops;
  out.local_transport_id = local_id;
  out.transport = std::string(kTransportWord);
  // Stays empty when the entry has no next hop.
  if (entry.next_hop) out.next_hop.assign(entry.next_hop->begin(), entry.next_hop->end());
  out.observed_at = observed_at;
  out.expires_at = clocks.text(entry.expires);
  return out;
}

}  // namespace

// Shifts the wall reading by the distance between the two node times. With node_now_ms 10'000,
// node_ms 12'500 and a wall reading of 1'000 s, the distance is 2'500 ms and the text shows
// 1'002.5 s after the Unix epoch.
std::string node_time_text(std::uint64_t node_ms, std::uint64_t node_now_ms,
                           std::int64_t wall_now_unix_ns) {
  // Both operands limited to the signed range; the difference may be negative (a past time).
  const __int128 delta_ms =
      static_cast<__int128>(clamp_signed(node_ms)) - clamp_signed(node_now_ms);
  // The distance can come near 2^63 ms, and times a million that no longer fits 64 bits, hence the
  // 128-bit arithmetic.
  const __int128 ns = static_cast<__int128>(wall_now_unix_ns) + delta_ms * 1'000'000;
  base::Instant at;
  __int128 seconds = ns / 1'000'000'000;
  __int128 rest = ns % 1'000'000'000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative rest. For ns = -1
  // it gives 0 and -1, which become -1 s and 999'999'999 ns; nanos is unsigned and needs a rest
  // from 0 to 999'999'999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  // The clamped operands keep this below about 9.3e15 seconds, so the narrowing loses nothing.
  at.seconds = static_cast<std::int64_t>(seconds);
  at.nanos = static_cast<std::uint32_t>(rest);
  return base::format_rfc3339_offset(at);
}

std::optional<RoutingPathRecord> routing_path_to(const MeshTransport& transport,
                                                 std::span<const std::uint8_t> destination) {
  // std::copy checks no bounds, so the length is settled before the bytes go into the fixed-size
  // array. A wrong length is answered like an unknown destination.
  if (destination.size() != 16) return std::nullopt;
  auto& s = MeshScopedAccess::state_of(transport);
  MeshDestination dest{};
  std::copy(destination.begin(), destination.end(), dest.begin());
  bravindle::PathEntry entry;
  std::string local_id;
  ClockPair clocks{};
  {
    auto lock = lock_recovering(s.node->driver().core_mutex);
    auto& engine = s.node->driver().core.transport;
    bravindle::DestinationHash hash{};
    hash.bytes = dest;
    const bravindle::PathEntry* found = engine.path_table.get(hash);
    if (!found) return std::nullopt;
    // `found` points into the engine's table and is good only under the core lock, so the entry is
    // copied before the block ends.
    entry = *found;
    local_id = base::hex_encode(engine.settings.transport_identity_hash);
    clocks = {engine.now_ms(), wall_now_unix_ns()};
  }
  const std::string observed_at = clocks.text(clocks.node_ms);
  return path_record(*s.peer_table, dest, entry, local_id, observed_at, clocks);
}

std::vector<RoutingPathRecord> routing_path_table(const MeshTransport& transport,
                                                  std::optional<std::uint32_t> max_hops) {
  auto& s = MeshScopedAccess::state_of(transport);
  std::vector<std::pair<MeshDestination, bravindle::PathEntry>> snapshot;
  std::string local_id;
  ClockPair clocks{};
  {
    auto lock = lock_recovering(s.node->driver().core_mutex);
    auto& engine = s.node->driver().core.transport;
    snapshot.reserve(engine.path_table.size());
    for (const auto& [hash, slot] : engine.path_table.entries())
      snapshot.emplace_back(hash.bytes, slot.second);
    local_id = base::hex_encode(engine.settings.transport_identity_hash);
    clocks = {engine.now_ms(), wall_now_unix_ns()};
  }
  // Sorting by destination gives a stable order that does not depend on how the engine's table
  // iterates.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string observed_at = clocks.text(clocks.node_ms);
  std::vector<RoutingPathRecord> out;
  out.reserve(snapshot.size());
  for (const auto& [dest, entry] : snapshot) {
    // The limit is inclusive: with max_hops 2, paths of 0 to 2 hops are kept and one of 3 is left
    // out. Without a limit every path is kept.
    if (max_hops && entry.hops > *max_hops) continue;
    out.push_back(path_record(*s.peer_table, dest, entry, local_id, observed_at, clocks));
  }
  return out;
}

std::vector<RoutingRateRecord> routing_rate_table(const MeshTransport& transport) {
  auto& s = MeshScopedAccess::state_of(transport);
  std::vector<std::pair<MeshDestination, bravindle::AnnounceRate>> snapshot;
  ClockPair clocks{};
  {
    auto lock = lock_recovering(s.node->driver().core_mutex);
    auto& engine = s.node->driver().core.transport;
    for (const auto& [hash, slot] : engine.announce_rate_table.entries())
      snapshot.emplace_back(hash.bytes, slot.second);
    clocks = {engine.now_ms(), wall_now_unix_ns()};
  }
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RoutingRateRecord> out;
  out.reserve(snapshot.size());
  for (const auto& [dest, rate] : snapshot) {
    RoutingRateRecord record;
    record.destination_hash = dest;
    record.rate_violations = rate.rate_violations;
    // Zero means no block, so the field stays unset instead of showing the node clock's zero as a
    // time. A block that has already ended is still exported, as a past time.
    if (rate.blocked_until != 0) record.blocked_until = clocks.text(rate.blocked_until);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace fenra::edge::transport
