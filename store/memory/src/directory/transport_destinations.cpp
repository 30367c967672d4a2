// MemoryDirectory: transport destinations (routes), one per (occurrence_key_id, transport_kind)
// in the state's route map, a signed route also in its signature side map. Every decision,
// read and write of one call holds the one backend lock; admission runs before it and the wire
// index refresh after it. The decisions are the stores' shared rules (store/common/route_write).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/route_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::TransportDestination;

// Names routes both in the per-kind stamp index and in the signed wire index. Reads and writes of
// the stamps must use the same text, or every lookup would miss and fall back to asserted_at.
constexpr std::string_view kRouteKind = "TransportDestination";

// The stamp index takes one text per row, so the pair is joined: ("k1", "https") becomes "k1", a
// newline, "https". The separator keeps ("ab", "c") apart from ("a", "bc"). Lookup and upsert both
// have to build the key here.
std::string stamp_key(const TextPair& pair) { return pair.first + '\n' + pair.second; }

// The next arrival stamp of a route: the greatest recorded stamp of the routes held (a route
// without one counting with its asserted_at), stepped past `now` as every kind's stamps are.
base::Instant next_route_stamp(const MemoryState& state, base::Instant now) {
  // RowTimestamp holds only a view of its key, so the joined texts need an owner that lives until
  // latest_row_instant returns. The vector is filled completely before a view is taken, because
  // later growth could move the strings and leave views dangling.
  std::vector<std::string> keys;
  keys.reserve(state.transport_destinations.size());
  for (const auto& [pair, route] : state.transport_destinations) keys.push_back(stamp_key(pair));
  std::vector<RowTimestamp> seeds;
  seeds.reserve(keys.size());
  // Pairs each route with its joined key by position. This holds because both loops walk the same
  // map, unchanged between them, and so meet the routes in the same order.
  std::size_t i = 0;
  for (const auto& [pair, route] : state.transport_destinations) {
    seeds.push_back({keys[i++], route.asserted_at});
  }
  return latest_row_instant(state, kRouteKind, seeds, now);
}

// Byte order of UTF-8 texts, a prefix first: std::string's own order.
bool by_pair(const TransportDestination& a, const TransportDestination& b) {
  if (a.occurrence_key_id != b.occurrence_key_id) return a.occurrence_key_id < b.occurrence_key_id;
  return a.transport_kind < b.transport_kind;
}

// Copies out the routes that are not retired and that `keep` accepts, sorted by occurrence and
// then transport kind. Retired routes stay in the map and still count in next_route_stamp. The
// result owns its rows, so it can leave the lock hold.
template <typename Keep>
std::vector<TransportDestination> live_routes(const MemoryState& state, Keep keep) {
  std::vector<TransportDestination> out;
  for (const auto& [pair, route] : state.transport_destinations) {
    if (!route.retired_at && keep(route)) out.push_back(route);
  }
  std::sort(out.begin(), out.end(), by_pair);
  return out;
}

}  // namespace

void MemoryDirectory::put_transport_destination(const TransportDestination& destination) const {
  // The epoch range of the relational stores: a route this store holds is one every store can.
  check_route_epoch_in_i64(destination);
  const TextPair pair{destination.occurrence_key_id, destination.transport_kind};
  backend_->with_state([&](MemoryState& state) {
    const auto stored = state.transport_destinations.find(pair);
    // A route counts as signed when its pair has an entry in the side map; the route record itself
    // is not asked. The two maps therefore have to change together.
    const bool is_signed = state.transport_destination_signatures.contains(pair);
    const TransportDestination* current =
        stored == state.transport_destinations.end() ? nullptr : &stored->second;
    switch (unsigned_route_effect(current, is_signed, destination)) {
      case UnsignedRouteEffect::nothing:
        return;
      case UnsignedRouteEffect::seen_only:
        // Writes through `stored`, so this effect may be chosen only when a route is held. No new
        // stamp is recorded: a fresh sighting alone does not move the route forward in the arrival
        // order.
        stored->second.last_seen_at = destination.last_seen_at;
        return;
      case UnsignedRouteEffect::write: {
        // Computed before the insert, so that the new route's own asserted_at has no say. With no
        // routes held, a clock at 10s and asserted_at 50s, the stamp is 10s; computed after the
        // insert it would be 50s plus one microsecond.
        const base::Instant stamp = next_route_stamp(state, backend_->now());
        state.transport_destinations.insert_or_assign(pair, destination);
        memory_table_upsert(state, kRouteKind, stamp_key(pair), stamp);
        return;
      }
    }
  });
}

records::TransportDestinationApplyOutcome MemoryDirectory::put_signed_transport_destination(
    const records::SignedTransportDestination& signed_destination) const {
  // A route that is not admitted ends here as Unchanged, without taking the lock or refreshing the
  // wire index.
  if (!admit_offered_route(*this, signed_destination, /*epoch_in_i64=*/true)) {
    return records::Unchanged{};
  }
  const TransportDestination& offered = signed_destination.transport_destination;
  const TextPair pair{offered.occurrence_key_id, offered.transport_kind};
  const records::TransportDestinationApplyOutcome outcome =
      backend_->with_state([&](MemoryState& state) {
        const auto stored = state.transport_destinations.find(pair);
        std::optional<TransportDestination> current;
        if (stored != state.transport_destinations.end()) current = stored->second;
        const RouteDecision decision = decide_signed_route(
            current, state.transport_destination_signatures.contains(pair), offered);
        // Leaves before the first of the three writes, so a decision not to write keeps route,
        // signature and stamp as they were while its outcome is still reported.
        if (!decision.write) return decision.outcome;
        const base::Instant stamp = next_route_stamp(state, backend_->now());
        // Signature, route and stamp change in one hold. list_signed_transport_destinations_for
        // joins the first two by pair, and a reader between the writes could otherwise see a new
        // signature beside the old route.
        state.transport_destination_signatures.insert_or_assign(
            pair, OccurrenceSignature{signed_destination.attesting_key_id,
                                      signed_destination.signed_envelope,
                                      signed_destination.signature});
        state.transport_destinations.insert_or_assign(pair, offered);
        memory_table_upsert(state, kRouteKind, stamp_key(pair), stamp);
        return decision.outcome;
      });
  // Outside the hold, for every outcome; the index logs and absorbs its own failures.
  backend_->upsert_signed_wire_index(kRouteKind, route_record_key(offered),
                                     store::wire_content_hash_source(*this));
  return outcome;
}

// Walks the signature map and joins each entry to its route, so routes without a signature do not
// appear. Unlike the plain listings it does not filter on retired_at.
std::vector<records::SignedTransportDestination>
MemoryDirectory::list_signed_transport_destinations_for(std::string_view occurrence_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<records::SignedTransportDestination> out;
    for (const auto& [pair, parts] : state.transport_destination_signatures) {
      if (pair.first != occurrence_key_id) continue;
      const auto route = state.transport_destinations.find(pair);
      if (route == state.transport_destinations.end()) continue;
      out.push_back({route->second, parts.attesting_key_id, parts.signed_envelope,
                     parts.signature});
    }
    // The transport kind alone gives a full order: the rows share one occurrence, and a pair
    // occurs once in the map.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.transport_destination.transport_kind < b.transport_destination.transport_kind;
    });
    return out;
  });
}

std::vector<TransportDestination> MemoryDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return live_routes(state, [&](const TransportDestination& route) {
      return route.occurrence_key_id == occurrence_key_id;
    });
  });
}

std::vector<TransportDestination> MemoryDirectory::list_all_transport_destinations() const {
  return backend_->with_state([&](const MemoryState& state) {
    return live_routes(state, [](const TransportDestination&) { return true; });
  });
}

std::vector<TransportDestination> MemoryDirectory::list_transport_destinations_by_destination(
    std::string_view destination) const {
  return backend_->with_state([&](const MemoryState& state) {
    return live_routes(state, [&](const TransportDestination& route) {
      return route.destination == destination;
    });
  });
}

// Removes the route only if it still points at `destination`, so a caller holding an outdated
// destination cannot delete the route that replaced it. False covers both a missing route and a
// different destination.
bool MemoryDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                   std::string_view transport_kind,
                                                   std::string_view destination) const {
  const TextPair pair{std::string(occurrence_key_id), std::string(transport_kind)};
  return backend_->with_state([&](MemoryState& state) {
    const auto stored = state.transport_destinations.find(pair);
    if (stored == state.transport_destinations.end() || stored->second.destination != destination) {
      return false;
    }
    state.transport_destinations.erase(stored);
    // The signature goes with the route. Left behind, it would make a later unsigned route for the
    // same pair count as signed.
    state.transport_destination_signatures.erase(pair);
    return true;
  });
}

}  // namespace fenra::store::memory
