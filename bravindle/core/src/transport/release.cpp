// The maintenance pass's two release steps: announces queued for an interface's announce share
// go out paced by its bit rate, and announces held during an ingress burst are let back into
// announce handling once the interface has calmed down. Each sends at most one announce per
// interface per pass.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Lets waiting announces out, one per interface and call. release_announce_queues picks from each
// airtime queue that is due, sets the next send time from the frame's size, then sends and
// reports. release_held_announces waits until an interface's arrival rate is below its threshold
// and its release time has passed, then feeds the held announce with the fewest hops back to
// handle_announce_timed. Interfaces younger than 7,200,000 ms, two hours, use the lower threshold.
constexpr std::uint64_t kYoungInterfaceMs = 7'200'000;
// Both thresholds are in announces per second.
constexpr double kYoungThreshold = 3.0;
constexpr double kEstablishedThreshold = 10.0;
constexpr std::size_t kFewestForRate = 3;
constexpr std::uint64_t kStaleArrivalMs = 10'000;
constexpr std::uint64_t kReleaseSpacingMs = 5'000;
// An upper bound that is itself excluded: a held announce with 128 or more hops is never picked.
constexpr unsigned kHopBound = 128;

// Gives 0 instead of wrapping when the clock reads earlier than the stored time.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Whether announces still arrive on the interface at or above the threshold. Forgets one stale
// arrival time, but counts it in this check.
bool still_flooding(TransportEngine& engine, InterfaceId interface, std::uint64_t now,
                    double threshold) {
  const auto it = engine.announce_arrivals.find(interface);
  if (it == engine.announce_arrivals.end() || it->second.size() < kFewestForRate) return false;
  auto& ring = it->second;
  // Size and age are taken before the pop. Ten arrivals with the oldest 2000 ms ago give 5 per
  // second, which is flooding for a young interface but not for an established one.
  const std::size_t n = ring.size();
  const std::uint64_t oldest = ring.front();
  const std::uint64_t age = elapsed(now, oldest);
  if (age > kStaleArrivalMs) ring.pop_front();
  // Also keeps the division below from having an age of 0.
  if (now <= oldest) return false;
  const double rate = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
  return rate >= threshold;
}

}  // namespace

void release_announce_queues(TransportEngine& engine, std::uint64_t now_ms) {
  // Sending waits until the loop has ended, so nothing the send path changes in the airtime table
  // can disturb the iteration.
  std::vector<std::pair<InterfaceId, QueuedAnnounce>> released;
  for (auto& [id, air] : engine.announce_airtime) {
    auto& queue = air.announce_queue;
    if (queue.empty() || now_ms < air.next_announce_at) continue;
    auto best = queue.begin();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      // Fewest hops first, then longest queued: of (2 hops, queued at 50), (1, 90) and (1, 70) the
      // last wins. On a full tie the earlier element stays.
      if (it->hops < best->hops || (it->hops == best->hops && it->queued_at < best->queued_at)) {
        best = it;
      }
    }
    QueuedAnnounce chosen = std::move(*best);
    queue.erase(best);
    // Computed while the frame is still here, since its size sets the wait.
    air.next_announce_at =
        detail::saturating_add(now_ms, detail::airtime_wait_ms(air, chosen.frame.size()));
    released.emplace_back(id, std::move(chosen));
  }
  for (auto& [id, q] : released) {
    const std::uint8_t hops = q.hops;
    const DestinationHash d = q.destination_hash;
    send_on_interface(engine, id, std::move(q.frame), std::nullopt, std::nullopt);
    record_announce_transmission(engine, id);
    // Zero hops marks an announce that started at this node.
    const AnnounceOccasion occasion =
        hops == 0 ? AnnounceOccasion::Local : AnnounceOccasion::Transit;
    if (trace::enabled(Level::kDebug))
      detail::ann_tx(engine, occasion, d, hops, trace::iface(engine, id));
    engine.event_queue.emplace_back(AnnounceTransmitted{id, d, occasion, hops});
  }
}

void release_held_announces(TransportEngine& engine) {
  // The ids are copied because handling a released announce may change the map of held announces.
  std::vector<InterfaceId> ids;
  for (const auto& [id, held] : engine.held_announces) ids.push_back(id);
  for (const InterfaceId id : ids) {
    const std::uint64_t now = engine.now_ms();
    auto& held = engine.held_announces[id];
    if (held.empty()) continue;
    const auto record = engine.burst_states.find(id);
    double threshold = kYoungThreshold;
    if (record != engine.burst_states.end()) {
      if (elapsed(now, record->second.created_at) >= kYoungInterfaceMs) {
        threshold = kEstablishedThreshold;
      }
      // The interface has to be past its release time, not just at it.
      if (now <= record->second.ingress_release_at) continue;
    } else if (now == 0) {
      continue;
    }
    if (still_flooding(engine, id, now, threshold)) continue;

    // Stays at the end if no held announce is below the hop bound, and the interface is then
    // skipped.
    auto candidate = held.end();
    unsigned bound = kHopBound;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->second.hops < bound) {
        bound = it->second.hops;
        candidate = it;
      }
    }
    if (candidate == held.end()) continue;
    if (record != engine.burst_states.end()) {
      // Set before the frame is parsed, so one that turns out unreadable also uses up the 5000 ms
      // slot.
      record->second.ingress_release_at = detail::saturating_add(now, kReleaseSpacingMs);
    }
    // Key and announce are taken out first, because erasing invalidates the iterator.
    const DestinationHash d = candidate->first;
    const HeldAnnounce announce = std::move(candidate->second);
    held.erase(candidate);
    const std::string dest = trace::dst(d);

    auto parsed = unpack_packet(announce.frame);
    if (!parsed.ok()) {
      if (trace::enabled(Level::kDebug)) {
        fenra::base::log::debug(trace::kTransport,
                                "Dropped unparseable held announce: " + parsed.error().display(),
                                {{"dest", dest}});
      }
      // The announce has already been erased, so it is lost rather than tried again.
      continue;
    }
    Packet packet = std::move(parsed).value();
    // The hop count recorded when the announce was held replaces the one in the frame.
    packet.hops = announce.hops;
    const auto result =
        handle_announce_timed(engine, std::move(packet), id, announce.frame, true, false);
    // The result serves only the log; a failed release isn't put back.
    if (!trace::enabled(Level::kDebug)) continue;
    const std::string iface = trace::iface(engine, id);
    if (result.ok()) {
      fenra::base::log::debug(
          trace::kTransport, "Released held announce",
          {{"dest", dest}, {"iface", iface}, {"hops", static_cast<unsigned>(announce.hops)}});
    } else {
      fenra::base::log::debug(trace::kTransport,
                              "Error releasing held announce: " + result.error().display(),
                              {{"dest", dest}, {"iface", iface}});
    }
  }
}

}  // namespace bravindle
