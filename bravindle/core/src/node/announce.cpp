// Announces of this node's own destinations: one destination on every interface on demand, and
// the destinations that announced before, afresh, on an interface that has just come up, with
// the cached announces of local clients' destinations re-sent as they were.

#include <algorithm>

#include "bravindle/core/node.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

// The announce packed into the 500-byte buffer every announce of this node fits.
Result<std::vector<std::uint8_t>, PacketError> pack_announce(const Packet& announce) {
  // The vector gets its full size first because pack_packet fills the space it is given and
  // reports the length used; the resize below then trims the tail. A reported length of 180 leaves
  // 180 of the 500 bytes.
  std::vector<std::uint8_t> packed(500);
  const auto n = pack_packet(announce, packed);
  if (!n) return Err{n.error()};
  packed.resize(n.value());
  return packed;
}

// Queues announce bytes on the interface (to `peer` when given), with their hash recorded so
// the echo is known, and counts the send.
void send_announce_copy(StdNodeCore& core, InterfaceId interface, std::vector<std::uint8_t> bytes,
                        const std::optional<Hash16>& peer) {
  // The hash must be taken before the bytes are moved into send_on_interface, after which this
  // vector no longer holds them.
  const Hash32 packet_hash = full_packet_hash(bytes);
  cache_packet_hash(core.transport, packet_hash);
  send_on_interface(core.transport, interface, std::move(bytes), hash_prefix(packet_hash), peer);
  ++core.transport.packet_tx_count;
}

constexpr std::string_view kDriver = "bravindle_std::driver";

// The first four bytes of a peer key, as the driver's announce events show it.
std::string peer_label(const Hash16& peer) { return to_hex(std::span(peer).first<4>()); }

}  // namespace

// Builds, packs, caches and broadcasts one announce, in that order, so an unknown destination or a
// failed build or pack returns before the cache is touched or anything is sent. The closing
// on_packet_received call produces the output returned to the caller.
Result<NodeOutput, AnnounceError> announce_destination(
    StdNodeCore& core, const DestinationHash& destination,
    std::optional<std::span<const std::uint8_t>> app_data) {
  const std::uint64_t now = core.now_ms();
  const std::uint64_t emission = announce_timestamp_secs(core.transport, now);
  const auto found = core.destinations.find(destination);
  if (found == core.destinations.end())
    return Err{AnnounceError(AnnounceError::Kind::DestinationNotFound)};
  Destination& d = found->second;
  // An absent app_data selects the overload without it. A span that is present but empty still
  // counts as given and is passed on.
  auto announce = app_data ? build_announce(d, core.random, now, emission, ByteView(*app_data))
                           : build_announce(d, core.random, now, emission);
  if (!announce) return Err{announce.error()};
  // Read after build_announce, so the key remembered is the one at the front of the list once the
  // announce exists.
  std::optional<std::array<std::uint8_t, 32>> dozizoz;
  if (d.dozizozs_enabled && !d.dozizozs.empty()) dozizoz = d.dozizozs.front().public_key;
  auto packed = pack_announce(announce.value());
  if (!packed) return Err{AnnounceError::pack(packed.error())};
  // Being in this cache is also what marks a destination as having announced before:
  // reannounce_on_interface skips local destinations that have no entry here.
  core.transport.announce_cache.insert(destination, packed.value());
  broadcast_packet(core.transport, packed.value());
  if (dozizoz) remember_known_dozizoz(core.transport, destination, *dozizoz, now);
  if (d.dozizozs_dirty) {
    // A destination that keeps no dozizozs has no keys to store.
    if (auto keys = d.dozizozs.empty() ? std::nullopt : serialize_dozizozs(d)) {
      persist_dozizoz_keys(core.transport, destination, std::move(*keys));
    }
    d.dozizozs_dirty = false;
  }
  return on_packet_received(core);
}

// Works in two passes, own destinations rebuilt and then client destinations from the cache, and
// returns how many announces were queued. It does not collect the output, so the caller has to
// call on_packet_received afterwards, as both callers below do.
std::size_t reannounce_on_interface(StdNodeCore& core, InterfaceId interface,
                                    const std::optional<Hash16>& peer, std::uint64_t now_ms) {
  const std::uint64_t emission = announce_timestamp_secs(core.transport, now_ms);
  std::vector<DestinationHash> announced;
  for (const auto& [hash, d] : core.destinations) {
    // Both tests must hold: the destination is registered as local and has a cached announce. One
    // that has never announced stays silent when an interface comes up.
    if (core.transport.local_destinations.contains(hash.bytes) &&
        core.transport.announce_cache.contains(hash)) {
      announced.push_back(hash);
    }
  }
  std::size_t count = 0;
  for (const DestinationHash& hash : announced) {
    // A predicate that returns true holds the destination back. Its hash stays in `announced`, so
    // the client pass below does not send the cached copy either.
    if (core.announce_predicate && core.announce_predicate(hash)) continue;
    Destination& d = core.destinations.at(hash);
    if (d.explicit_hash) continue;
    const auto announce = build_announce(d, core.random, now_ms, emission);
    // A destination that cannot be built or packed is skipped and not counted, and the remaining
    // ones still go out.
    if (!announce) {
      log::warn(kNode, "Failed to re-announce <" + hex(hash) +
                           "> on new interface: " + announce.error().display());
      continue;
    }
    auto packed = pack_announce(announce.value());
    if (!packed) continue;
    // The cache takes its copy before the next line moves the packed bytes away; swapping the two
    // would store an emptied vector.
    core.transport.announce_cache.insert(hash, packed.value());
    send_announce_copy(core, interface, std::move(packed).value(), peer);
    ++count;
  }
  auto clients = core.transport.local_client_dest_map.keys_by_age();
  // Sorting by hash replaces the age order, so the sending order depends only on which
  // destinations are present.
  std::sort(clients.begin(), clients.end());
  for (const DestinationHash& hash : clients) {
    if (std::find(announced.begin(), announced.end(), hash) != announced.end()) continue;
    const auto* cached = core.transport.announce_cache.get(hash);
    if (cached == nullptr || cached->empty()) continue;
    log::debug(kNode,
               "Re-announcing cached local-client dest <" + hex(hash) + "> on interface recovery");
    // The bytes parameter is taken by value, so the send consumes a copy and the cache entry stays
    // usable for the next interface.
    send_announce_copy(core, interface, *cached, peer);
    ++count;
  }
  return count;
}

NodeOutput reannounce_on_interface(StdNodeCore& core, InterfaceId interface) {
  (void)reannounce_on_interface(core, interface, std::nullopt, core.now_ms());
  return on_packet_received(core);
}

// Sends the re-announce pass to one peer that came up, unless the clock is unusable or the same
// peer was served less than kSpacingMs ago. The limiter has a limited set of slots, each holding a
// peer and the time of its last pass.
NodeOutput announce_on_peer_up(StdNodeCore& core, PeerAnnounceLimiter& limiter,
                               InterfaceId interface, const Hash16& peer, std::uint64_t now_ms,
                               bool clock_ok) {
  using Slot = PeerAnnounceLimiter::Slot;
  // A clock that has stepped back yields 0 instead of a wrapped unsigned value: with last = 5000
  // and now = 4000 the peer counts as just served and is withheld.
  const auto elapsed = [now_ms](const Slot& s) { return now_ms < s.last ? 0 : now_ms - s.last; };
  const auto withhold = [&](std::string_view reason) {
    log::debug(kDriver, "",
               {{"event", "ANNOUNCE_WITHHELD"},
                {"reason", std::string(reason)},
                {"peer", peer_label(peer)},
                {"iface", interface_label(core.transport.interface_names, interface)}});
    return NodeOutput{};
  };
  // Checked before the slots are read or written, so a pass without a clock leaves no bogus time
  // in the limiter.
  if (!clock_ok) return withhold("no-clock");
  auto& slots = limiter.slots;
  Slot* slot = nullptr;
  for (Slot& s : slots) {
    if (s.used && s.peer == peer) {
      slot = &s;
      break;
    }
  }
  if (slot != nullptr && elapsed(*slot) < PeerAnnounceLimiter::kSpacingMs)
    return withhold("rate-limited");
  // Only a peer without a slot gets here with a null pointer; a known peer whose spacing has run
  // out reuses its own slot, so no peer occupies two.
  if (slot == nullptr) {
    const auto free = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.used; });
    if (free != slots.end()) slot = &*free;
  }
  // With no free slot, the first one whose spacing has run out is reused, since forgetting it
  // changes no decision. If all are recent, the oldest goes: last times 700, 300 and 900 give up
  // the 300, and that peer may then announce again early. The limiter must have at least one slot,
  // because the result of min_element is dereferenced.
  if (slot == nullptr) {
    const auto stale = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return elapsed(s) >= PeerAnnounceLimiter::kSpacingMs;
    });
    slot = stale != slots.end()
               ? &*stale
               : &*std::min_element(slots.begin(), slots.end(),
                                    [](const Slot& a, const Slot& b) { return a.last < b.last; });
  }
  // Recorded before anything is sent: a pass that sends nothing still spaces the next one.
  *slot = Slot{true, peer, now_ms};
  const std::size_t count = reannounce_on_interface(core, interface, peer, now_ms);
  // Collected even when the count is zero; only the log line below depends on something having
  // been queued.
  NodeOutput out = on_packet_received(core);
  if (count > 0) {
    log::info(kDriver, "",
              {{"event", "ANNOUNCE_TX"},
               {"reason", "peer-up"},
               {"peer", peer_label(peer)},
               {"iface", interface_label(core.transport.interface_names, interface)},
               {"count", static_cast<std::uint64_t>(count)}});
  }
  return out;
}

}  // namespace bravindle
