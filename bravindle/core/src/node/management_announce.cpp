// The node's own management destinations (the probe responder and remote management) are
// announced by the tick every two hours: each announce goes out as a broadcast at once, stays
// in the announce cache for path requests and waits in the announce table for its one
// retransmission, which the announce table pass sends later.

#include <limits>

#include "bravindle/core/node.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

constexpr std::uint64_t kCyclePeriodMs = 7'200'000;
constexpr std::uint64_t kFirstCycleMs = 15'000;
constexpr std::uint32_t kFirstCycleSpreadMs = 5'000;
constexpr std::uint64_t kRetransmitDelayMs = 5'000;
constexpr std::size_t kAnnounceBuffer = 500;
constexpr InterfaceId kNoInterface = std::numeric_limits<InterfaceId>::max();

std::uint32_t random_u32(const RandomSource& random) {
  std::array<std::uint8_t, 4> b{};
  random(b);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

// Announces one management destination, or passes it over.
void announce_management_destination(StdNodeCore& core, const DestinationHash& d,
                                     std::uint64_t tick_start_ms, std::uint64_t emission_secs) {
  if (core.announce_predicate && core.announce_predicate(d)) return;
  const auto found = core.destinations.find(d);
  if (found == core.destinations.end() || found->second.explicit_hash) return;
  Destination& destination = found->second;
  auto announce = build_announce(destination, core.random, tick_start_ms, emission_secs);
  if (!announce) {
    log::warn(kNode,
              "Management announce failed for <" + hex(d) + ">: " + announce.error().display());
    return;
  }
  std::optional<std::array<std::uint8_t, 32>> dozizoz;
  if (destination.dozizozs_enabled && !destination.dozizozs.empty()) {
    dozizoz = destination.dozizozs.front().public_key;
  }
  const bool keys_dirty = destination.dozizozs_dirty;
  std::vector<std::uint8_t> packed(kAnnounceBuffer);
  const auto n = pack_packet(announce.value(), packed);
  if (!n) {
    log::warn(kNode, "Management announce pack failed for <" + hex(d) + ">");
    return;
  }
  packed.resize(n.value());
  TransportEngine& engine = core.transport;
  engine.announce_cache.insert(d, packed);
  broadcast_packet(engine, packed);

  const std::uint64_t t = core.now_ms();
  const std::uint64_t j = rebroadcast_delay(engine, d, packed, 0, rebroadcast_jitter_window(engine));
  const std::uint64_t retransmit_at = sat_add(sat_add(t, j), kRetransmitDelayMs);
  AnnounceEntry entry;
  entry.retransmit_timeout = retransmit_at;
  entry.raw = std::move(packed);
  entry.received_at = t;
  entry.receiving_interface = kNoInterface;
  entry.retries = 1;
  engine.announce_table.insert(d, std::move(entry));
  if (log::enabled(log::Level::kDebug, "bravindle_core::transport")) {
    log::debug("bravindle_core::transport", "own announce retry scheduled dest=<" + hex(d) +
                                                "> retries=1 next_at_ms=" +
                                                std::to_string(retransmit_at));
  }
  if (log::enabled(log::Level::kInfo, kNode)) {
    const std::string dst = hex(d);
    log::info(kNode, "", {{"event", "MGMT_ANN_TX"}, {"dst", dst}, {"iface", "all"}});
  }

  if (dozizoz) remember_known_dozizoz(engine, d, *dozizoz, tick_start_ms);
  if (keys_dirty) {
    const auto again = core.destinations.find(d);
    if (again != core.destinations.end()) {
      if (auto keys = export_dozizoz_keys(again->second)) {
        persist_dozizoz_keys(engine, d, std::move(*keys));
      }
      again->second.dozizozs_dirty = false;
    }
  }
}

}  // namespace

void register_management_destination(StdNodeCore& core, Destination destination) {
  const DestinationHash hash = destination.hash;
  register_destination(core, std::move(destination));
  core.management_destinations.push_back(hash);
  if (!core.next_management_announce_ms) {
    core.next_management_announce_ms =
        sat_add(core.now_ms(), kFirstCycleMs + random_u32(core.random) % kFirstCycleSpreadMs);
  }
}

void node_detail::run_management_announces(StdNodeCore& core, std::uint64_t tick_start_ms) {
  if (!core.next_management_announce_ms || tick_start_ms < *core.next_management_announce_ms) {
    return;
  }
  const std::vector<DestinationHash> list = core.management_destinations;
  const std::uint64_t emission_secs = announce_timestamp_secs(core.transport, tick_start_ms);
  for (const DestinationHash& d : list) {
    announce_management_destination(core, d, tick_start_ms, emission_secs);
  }
  core.next_management_announce_ms = sat_add(tick_start_ms, kCyclePeriodMs);
}

}  // namespace bravindle
