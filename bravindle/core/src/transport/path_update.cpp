// Path updates from announces: fresher emissions win, then fewer hops; an expired or
// unresponsive path yields to an announce that would otherwise lose.

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle::detail {
namespace {

using fenra::base::log::Level;

// Returns 255 when no state is recorded, which cannot be mistaken for the state 1 tested below.
std::uint8_t get_path_state(const TransportEngine& engine, const DestinationHash& d) {
  const auto* s = engine.path_states.get(d);
  return s ? *s : 255;
}

}  // namespace

// Decides whether an announce may replace the stored path, but does not store it. Against a path
// with 3 hops and time 100, an announce with 3 hops and time 101 wins, as does one with 2 hops and
// time 100, while 3 hops and time 100 loses. The text names the rule that matched and is empty on
// refusal.
PathDecision decide_path_update(TransportEngine& engine, const DestinationHash& destination,
                                std::uint8_t hops, const RandomBlob& random_hash,
                                std::uint64_t now_ms) {
  const PathEntry* e = engine.path_table.get(destination);
  if (e == nullptr) return {true, "new_destination"};
  const std::uint64_t t = blob_timebase(random_hash);
  // Compares against the newest of all remembered blobs, including those added by keep_random_hash
  // for announces that did not change the path.
  const std::uint64_t stored = newest_blob_timebase(e->random_blobs);
  if (hops <= e->hops) {
    if (t > stored) {
      mark_path_unknown(engine, destination);
      return {true, "newer_emission"};
    }
    if (t == stored && hops < e->hops) {
      mark_path_unknown(engine, destination);
      return {true, "same_emission_fewer_hops"};
    }
    return {false, ""};
  }
  // From here on the announce has more hops than the stored path, so it needs a further reason to
  // win. Expiry is enough by itself, whatever the emission time.
  if (now_ms >= e->expires) {
    mark_path_unknown(engine, destination);
    return {true, "expired_path"};
  }
  if (t > stored) {
    mark_path_unknown(engine, destination);
    return {true, "newer_emission_worse_hops"};
  }
  // The same emission over a longer route is accepted only while the current path is in state 1,
  // which request_path sets when the path's interface is offline.
  if (t == stored && get_path_state(engine, destination) == 1) {
    return {true, "unresponsive_same_emission"};
  }
  return {false, ""};
}

void store_path(TransportEngine& engine, const DestinationHash& destination,
                const RandomBlob& random_hash, const std::optional<Hash16>& transport_id,
                InterfaceId interface, std::uint8_t hops, const char* reason,
                std::uint64_t now_ms) {
  const PathEntry* previous = engine.path_table.get(destination);
  PathEntry entry;
  // Carries the earlier blobs over into the new entry, so that replacing a path does not lose the
  // emission history that decide_path_update compares with. The previous entry must be read before
  // the insert below replaces it.
  entry.random_blobs =
      push_bounded(previous ? std::span<const RandomBlob>(previous->random_blobs)
                            : std::span<const RandomBlob>(),
                   random_hash, engine.settings.max_random_blobs);
  entry.expires = saturating_add(now_ms, path_lifetime_ms(engine, interface));
  entry.interface = interface;
  // Without a transport id the destination is reached directly, and the log below says so.
  entry.next_hop = transport_id;
  entry.via_peer = engine.via_peer;
  entry.hops = hops;
  engine.path_table.insert(destination, std::move(entry));
  // The table is asked again instead of assuming success. The tunnel association runs only if the
  // entry is really there, and the log reports the result.
  const bool ok = engine.path_table.contains(destination);
  if (ok) {
    const PathEntry stored = *engine.path_table.get(destination);
    associate_tunnel_path(engine, interface, destination, stored, now_ms);
  }
  if (!trace::enabled(Level::kDebug)) return;
  const std::string d = trace::dst(destination);
  const std::string in = trace::iface(engine, interface);
  const std::string next = transport_id ? to_hex(*transport_id) : "";
  std::vector<fenra::base::log::Field> f{
      {"event", "PATH_ADD"}, {"dst", d}, {"hops", static_cast<unsigned>(hops)}, {"iface", in}};
  if (transport_id) {
    f.emplace_back("next_hop", next);
  } else {
    f.emplace_back("next_hop");
  }
  f.emplace_back("source", "announce");
  f.emplace_back("reason", reason);
  f.emplace_back("ok", ok);
  f.emplace_back("table_len", engine.path_table.size());
  fenra::base::log::emit(Level::kDebug, trace::kTransport, "", f);
  if (transport_id) {
    trace::message(Level::kDebug, "Destination <" + d + "> is now " + std::to_string(hops) +
                                      " hops away via <" + next + "> on " + in);
  } else {
    trace::message(Level::kDebug, "Destination <" + d + "> is now " + std::to_string(hops) +
                                      " hops away (direct) on " + in);
  }
}

// Remembers the blob of an announce that did not win. Hops, interface, next hop and expiry stay as
// they were, so such an announce does not prolong the path, but its emission time counts in later
// decisions.
void keep_random_hash(TransportEngine& engine, const DestinationHash& destination,
                      const RandomBlob& random_hash, std::uint8_t hops, InterfaceId interface) {
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "Valid announce for <" + trace::dst(destination) + "> " +
                                      std::to_string(hops) + " hops away on " +
                                      trace::iface(engine, interface) +
                                      ", but path not updated (current path is equal or better)");
  }
  const PathEntry* e = engine.path_table.get(destination);
  if (e == nullptr) return;
  // Works on a copy and inserts it whole, since the lookup gives read-only access to the entry.
  PathEntry copy = *e;
  copy.random_blobs = push_bounded(e->random_blobs, random_hash, engine.settings.max_random_blobs);
  engine.path_table.insert(destination, std::move(copy));
}

}  // namespace bravindle::detail
