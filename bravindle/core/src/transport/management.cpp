// The transport side of the shared instance's management requests: path listings, path
// removals and identity blackholing.

#include <algorithm>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {

// Answers queries about the transport tables and applies removals and blackholing on request.
// Listings are copied into plain rows, so callers hold no references into the engine. Blackholing
// works by identity while paths are keyed by destination; the cached announce links the two, since
// it contains the public key from which the identity hash is computed. The same cache decides
// whether a destination can be marked as used or retained, and that mark in turn protects the
// announce from culling.
std::vector<PathRow> path_table_rows(const TransportEngine& engine,
                                     std::optional<std::int64_t> max_hops) {
  std::vector<PathRow> rows;
  for (const auto& [d, seq_entry] : engine.path_table.entries()) {
    const PathEntry& p = seq_entry.second;
    // The limit is inclusive, and the comparison is signed so that a negative limit yields no rows
    // rather than all of them.
    if (max_hops && static_cast<std::int64_t>(p.hops) > *max_hops) continue;
    // The time of the last refresh is not read from the entry but worked back from the expiry: an
    // expiry of 700000 with a lifetime of 600000 gives 100000. An expiry shorter than the lifetime
    // gives 0.
    const std::uint64_t lifetime = path_lifetime_ms(engine, p.interface);
    rows.push_back(PathRow{d, p.expires, p.interface,
                           p.expires >= lifetime ? p.expires - lifetime : 0,
                           newest_blob_timebase(p.random_blobs), p.hops, p.next_hop});
  }
  return rows;
}

std::optional<PathEntry> drop_path(TransportEngine& engine, const DestinationHash& destination) {
  // A copy taken before the removal, so the caller receives the entry that was dropped. Unlike
  // expiry, this queues no PathLost event.
  auto removed = get_path_entry(engine, destination);
  if (removed) engine.path_table.remove(destination);
  return removed;
}

std::size_t drop_all_via(TransportEngine& engine, const Hash16& transport_id) {
  std::vector<DestinationHash> via;
  for (const auto& [d, seq_entry] : engine.path_table.entries()) {
    // A path without a next hop never equals the given id, so such paths are left alone.
    if (seq_entry.second.next_hop == transport_id) via.push_back(d);
  }
  for (const auto& d : via) engine.path_table.remove(d);
  return via.size();
}

// An announce that is absent, does not unpack or does not parse gives an empty result, so callers
// cannot tell these cases apart.
std::optional<ReceivedAnnounce> cached_announce(const TransportEngine& engine,
                                                const DestinationHash& destination) {
  const auto* cached = engine.announce_cache.get(destination);
  if (cached == nullptr) return std::nullopt;
  const auto packet = unpack_packet(*cached);
  if (!packet.ok()) return std::nullopt;
  auto announce = parse_announce(packet.value());
  if (!announce.ok()) return std::nullopt;
  return std::move(announce).value();
}

std::optional<Hash16> announced_identity_hash(const TransportEngine& engine,
                                              const DestinationHash& destination) {
  const auto announce = cached_announce(engine, destination);
  if (!announce) return std::nullopt;
  return identity_hash_of(announce->public_key);
}

namespace {
// Fits any table whose entries pair a key with a sequence and a value; the sequence is dropped
// from the rows.
template <class Table>
auto table_rows(const Table& table) {
  using Entry = typename std::remove_cvref_t<decltype(table.entries())>::value_type;
  using Key = std::remove_const_t<typename Entry::first_type>;
  std::vector<std::pair<Key, typename Entry::second_type::second_type>> rows;
  rows.reserve(table.size());
  for (const auto& [key, seq_entry] : table.entries()) rows.emplace_back(key, seq_entry.second);
  return rows;
}
template <class Table>
std::vector<DestinationHash> table_keys(const Table& table) {
  std::vector<DestinationHash> keys;
  keys.reserve(table.size());
  for (const auto& [key, seq_entry] : table.entries()) keys.push_back(key);
  return keys;
}
}  // namespace

std::vector<std::pair<Hash16, ReverseEntry>> reverse_table_rows(const TransportEngine& engine) {
  auto rows = table_rows(engine.reverse_table);
  // Sorted here so the listing comes out in ascending hash order, whatever order the table yields.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

std::vector<std::pair<LinkId, LinkEntry>> link_table_rows(const TransportEngine& engine) {
  return table_rows(engine.link_table);
}

std::vector<std::pair<DestinationHash, AnnounceRate>> rate_table_rows(
    const TransportEngine& engine) {
  return table_rows(engine.announce_rate_table);
}

std::vector<DestinationHash> announce_cache_hashes(const TransportEngine& engine) {
  return table_keys(engine.announce_cache);
}

std::vector<DestinationHash> announce_table_hashes(const TransportEngine& engine) {
  return table_keys(engine.announce_table);
}

std::size_t drop_blackholed_paths(TransportEngine& engine) {
  std::vector<DestinationHash> collected;
  for (const auto& [d, seq_entry] : engine.path_table.entries()) {
    // A path whose announce is no longer cached or readable cannot be tied to an identity, so it
    // is kept.
    const auto identity = announced_identity_hash(engine, d);
    if (identity && engine.blackholed_identities.contains(*identity)) collected.push_back(d);
  }
  // Removal waits until the walk is over, so the table is not changed while it is being iterated.
  for (const auto& d : collected) {
    engine.path_table.remove(d);
    fenra::base::log::debug(trace::kTransport,
                            "Removed path table entry associated with blackholed identity",
                            {{"dest", trace::dst(d)}});
  }
  if (!collected.empty()) {
    fenra::base::log::info(trace::kTransport,
                           "Removed destinations associated with blackholed identities from path "
                           "table",
                           {{"count", collected.size()}});
  }
  return collected.size();
}

bool blackhole_identity(TransportEngine& engine, const Hash16& identity,
                        std::optional<double> until, std::optional<std::string> reason) {
  // An identity already listed keeps its original expiry and reason; the new values are discarded.
  if (engine.blackholed_identities.contains(identity)) return false;
  engine.blackholed_identities.emplace(
      identity, BlackholeEntry{until, std::move(reason), engine.settings.transport_identity_hash});
  // Must follow the insertion, because the sweep looks identities up in the set that was just
  // extended.
  drop_blackholed_paths(engine);
  return true;
}

// Only lifts the entry. Paths removed when the identity was blackholed are not restored.
bool unblackhole_identity(TransportEngine& engine, const Hash16& identity) {
  return engine.blackholed_identities.erase(identity) > 0;
}

// Takes the first 16 bytes and ignores any beyond them; shorter input gives an empty result.
std::optional<Hash16> management_hash_parameter(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  Hash16 h{};
  std::copy_n(bytes.begin(), 16, h.begin());
  return h;
}

void set_destination_usage(TransportEngine& engine, const DestinationHash& destination,
                           DestinationUsage usage) {
  // A removal first, so the insertion lands at the newest end of the eviction order.
  engine.known_dest_use.remove(destination);
  // A retained destination is stored with time 0 and mark 1, so a supplied time is ignored;
  // otherwise the time is stored with mark 0.
  engine.known_dest_use.insert(
      destination, usage.retained ? KnownDestUse{0, 1} : KnownDestUse{usage.used_at_ms, 0});
}

bool mark_cached_destination_used(TransportEngine& engine, const DestinationHash& destination,
                                  std::uint64_t now_ms) {
  if (!engine.announce_cache.contains(destination)) return false;
  const KnownDestUse* use = engine.known_dest_use.get(destination);
  // Mere use must not downgrade a retained destination, so its mark is left in place. The false
  // result therefore covers both an uncached and a retained destination.
  if (use != nullptr && use->mark == 1) return false;
  set_destination_usage(engine, destination, {false, now_ms});
  return true;
}

bool retain_destination(TransportEngine& engine, const DestinationHash& destination) {
  if (!engine.announce_cache.contains(destination)) return false;
  set_destination_usage(engine, destination, {true, 0});
  return true;
}

// Unlike mark_cached_destination_used, this overwrites a retained mark. The announce then stays
// cached only while a path or a known local destination holds it.
bool unretain_destination(TransportEngine& engine, const DestinationHash& destination,
                          std::uint64_t now_ms) {
  if (!engine.announce_cache.contains(destination)) return false;
  set_destination_usage(engine, destination, {false, now_ms});
  return true;
}

}  // namespace bravindle
