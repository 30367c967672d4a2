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
  std::vector<std::uint8_t> packed(500);
  const auto n = pack_packet(announce, packed);
  if (!n) return Err{n.error()};
  packed.resize(n.value());
  return packed;
}

void send_cached_copy(StdNodeCore& core, InterfaceId interface, std::vector<std::uint8_t> bytes) {
  cache_packet_hash(core.transport, full_packet_hash(bytes));
  send_on_interface(core.transport, interface, std::move(bytes), std::nullopt, std::nullopt);
  ++core.transport.packet_tx_count;
}

}  // namespace

Result<NodeOutput, AnnounceError> announce_destination(
    StdNodeCore& core, const DestinationHash& destination,
    std::optional<std::span<const std::uint8_t>> app_data) {
  const std::uint64_t now = core.now_ms();
  const std::uint64_t emission = announce_timestamp_secs(core.transport, now);
  const auto found = core.destinations.find(destination);
  if (found == core.destinations.end())
    return Err{AnnounceError(AnnounceError::Kind::DestinationNotFound)};
  Destination& d = found->second;
  auto announce = app_data ? build_announce(d, core.random, now, emission, ByteView(*app_data))
                           : build_announce(d, core.random, now, emission);
  if (!announce) return Err{announce.error()};
  std::optional<std::array<std::uint8_t, 32>> dozizoz;
  if (d.dozizozs_enabled && !d.dozizozs.empty()) dozizoz = d.dozizozs.front().public_key;
  auto packed = pack_announce(announce.value());
  if (!packed) return Err{AnnounceError::pack(packed.error())};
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

NodeOutput reannounce_on_interface(StdNodeCore& core, InterfaceId interface) {
  const std::uint64_t now = core.now_ms();
  const std::uint64_t emission = announce_timestamp_secs(core.transport, now);
  std::vector<DestinationHash> announced;
  for (const auto& [hash, d] : core.destinations) {
    if (core.transport.local_destinations.contains(hash.bytes) &&
        core.transport.announce_cache.contains(hash)) {
      announced.push_back(hash);
    }
  }
  for (const DestinationHash& hash : announced) {
    if (core.announce_predicate && core.announce_predicate(hash)) continue;
    Destination& d = core.destinations.at(hash);
    if (d.explicit_hash) continue;
    const auto announce = build_announce(d, core.random, now, emission);
    if (!announce) {
      log::warn(kNode, "Failed to re-announce <" + hex(hash) +
                           "> on new interface: " + announce.error().display());
      continue;
    }
    auto packed = pack_announce(announce.value());
    if (!packed) continue;
    core.transport.announce_cache.insert(hash, packed.value());
    send_cached_copy(core, interface, std::move(packed).value());
  }
  auto clients = core.transport.local_client_dest_map.keys_by_age();
  std::sort(clients.begin(), clients.end());
  for (const DestinationHash& hash : clients) {
    if (std::find(announced.begin(), announced.end(), hash) != announced.end()) continue;
    const auto* cached = core.transport.announce_cache.get(hash);
    if (cached == nullptr || cached->empty()) continue;
    log::debug(kNode,
               "Re-announcing cached local-client dest <" + hex(hash) + "> on interface recovery");
    send_cached_copy(core, interface, *cached);
  }
  return on_packet_received(core);
}

}  // namespace bravindle
