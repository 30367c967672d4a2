// The ingress burst limiter: while an interface floods announces, announces for unknown
// destinations are held back instead of creating paths and rebroadcasts.

#include "bravindle/core/transport.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

// Judges for each interface whether announces or path requests arrive too fast, and stores
// announces that are to wait. The rate is the number of remembered arrival times divided by the
// age of the oldest in seconds. record_announce_arrival feeds the announce times, so an arrival
// counts only if it is recorded before should_ingress_limit is asked. Both burst tests share one
// BurstState per interface, including its creation time, but switch separate flags.
constexpr std::size_t kArrivalsKept = 48;
constexpr std::size_t kFewestForFrequency = 3;
constexpr std::uint64_t kSampleMaxAgeMs = 10000;
constexpr std::uint64_t kNewInterfaceMs = 7'200'000;
// Thresholds are arrivals per second. An interface counts as new, with this lower threshold, for
// the first two hours after its burst state was created.
constexpr double kNewThreshold = 3.0;
constexpr double kEstablishedThreshold = 10.0;
constexpr std::uint64_t kLeastBurstMs = 15000;
constexpr std::size_t kDenseSamples = 5;
constexpr std::size_t kMostHeldPerInterface = 256;

}  // namespace

void record_announce_arrival(TransportEngine& engine, InterfaceId interface, std::uint64_t now) {
  auto& ring = engine.announce_arrivals[interface];
  if (ring.size() >= kArrivalsKept) ring.pop_front();
  ring.push_back(now);
}

// Switches on above the threshold and off only under stricter conditions, so a rate hovering near
// the threshold does not make it flicker.
bool should_ingress_limit(TransportEngine& engine, InterfaceId interface) {
  const std::uint64_t now = engine.now_ms();
  double f = 0.0;
  bool dense = false;
  const auto it = engine.announce_arrivals.find(interface);
  if (it != engine.announce_arrivals.end()) {
    auto& ring = it->second;
    // Requiring now to be later than the oldest sample prevents both a division by zero and an
    // unsigned underflow.
    if (ring.size() >= kFewestForFrequency && now > ring.front()) {
      const std::size_t n = ring.size();
      const std::uint64_t age = now - ring.front();
      // Removes at most one stale sample per call, after n was taken. With four samples, the
      // oldest 12 s old, this call still computes 4 / 12 = 0.33 per second and leaves three
      // behind.
      if (age > kSampleMaxAgeMs) ring.pop_front();
      // Twelve arrivals, the oldest 2000 ms ago, give 6 per second: a burst on a new interface,
      // but not on an established one.
      f = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
    }
    dense = ring.size() > kDenseSamples;
  }
  auto [state_it, created] = engine.burst_states.try_emplace(interface);
  BurstState& state = state_it->second;
  if (created) state.created_at = now;
  const double threshold =
      now - state.created_at < kNewInterfaceMs ? kNewThreshold : kEstablishedThreshold;
  if (!state.ingress_active) {
    if (f > threshold) {
      state.ingress_active = true;
      state.ingress_activated_at = now;
      state.ingress_release_at = now + kLeastBurstMs;
      return true;
    }
    return false;
  }
  // The comparison is strict: a burst begun at 100000 ms can end no earlier than 115001 ms. The
  // call that clears the flag still returns true, so the release takes effect from the next call.
  if (f < threshold && dense && now > state.ingress_activated_at + kLeastBurstMs) {
    state.ingress_active = false;
  }
  return true;
}

// True means the destination is held, even if the stored copy was kept over this one; false means
// there was no room. The frame is copied, so the caller's bytes need not outlive the call.
bool hold_announce(TransportEngine& engine, InterfaceId interface,
                   const DestinationHash& destination, std::span<const std::uint8_t> frame,
                   std::uint8_t hops) {
  auto& held = engine.held_announces[interface];
  const auto it = held.find(destination);
  if (it != held.end()) {
    // Keep the copy with the fewest hops; on a tie the newer one.
    if (it->second.hops >= hops) it->second = HeldAnnounce{{frame.begin(), frame.end()}, hops};
    return true;
  }
  // Tested after the lookup, so a full table can still improve the copy of a destination it
  // already holds.
  if (held.size() >= kMostHeldPerInterface) return false;
  held.emplace(destination, HeldAnnounce{{frame.begin(), frame.end()}, hops});
  return true;
}

}  // namespace bravindle

namespace bravindle {

// Follows the announce test with its own flag and a threshold of 8 for established interfaces, but
// ends a burst without asking for a minimum number of samples.
bool path_request_burst_active(TransportEngine& engine, InterfaceId interface) {
  constexpr double kEstablishedPathRequestThreshold = 8.0;
  const std::uint64_t now = engine.now_ms();
  double f = 0.0;
  if (const auto it = engine.incoming_pr_times.find(interface);
      it != engine.incoming_pr_times.end() && it->second.size() >= kFewestForFrequency) {
    auto& ring = it->second;
    const std::size_t n = ring.size();
    const std::uint64_t oldest = ring.front();
    // An oldest time that is not in the past gives age 0, and the rate then stays 0.
    const std::uint64_t age = now > oldest ? now - oldest : 0;
    if (age > kSampleMaxAgeMs) ring.pop_front();
    if (now > oldest) f = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
  }
  auto [state_it, created] = engine.burst_states.try_emplace(interface);
  BurstState& state = state_it->second;
  if (created) state.created_at = now;
  const std::uint64_t age = now > state.created_at ? now - state.created_at : 0;
  const double threshold = age < kNewInterfaceMs ? kNewThreshold : kEstablishedPathRequestThreshold;
  if (state.path_request_active) {
    if (f < threshold && now > state.path_request_activated_at + kLeastBurstMs) {
      state.path_request_active = false;
    }
    return true;
  }
  if (f > threshold) {
    state.path_request_active = true;
    state.path_request_activated_at = now;
    return true;
  }
  return false;
}

}  // namespace bravindle
