// The emission time written into this node's own announces, and what received announces
// teach it when the wall clock cannot be read.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

constexpr std::uint64_t kPlausibleFloor = 1790367224;    // 2026-09-25 20:13:44 UTC
constexpr std::uint64_t kPlausibleCeiling = 7258118400;  // 2200-01-01 00:00:00 UTC
constexpr std::uint64_t kLargestTimestamp = (std::uint64_t{1} << 40) - 1;
constexpr std::uint64_t kMostAheadSecs = 86400;

bool plausible(std::uint64_t s) { return s >= kPlausibleFloor && s <= kPlausibleCeiling; }

// Steps shared by the timestamp and the learning rule: the wall clock when it reads, else the
// anchor carried forward by the engine time, else the floor plus uptime.
std::uint64_t estimate(const TransportEngine& engine, std::uint64_t now_ms) {
  if (const auto wall = engine.clock.wall_secs()) return *wall;
  if (engine.time_anchor) {
    const std::uint64_t elapsed =
        now_ms < engine.time_anchor->taken_at_ms ? 0 : now_ms - engine.time_anchor->taken_at_ms;
    return detail::saturating_add(engine.time_anchor->wall_secs, elapsed / 1000);
  }
  return now_ms / 1000 + kPlausibleFloor;
}

}  // namespace

std::uint64_t announce_timestamp_secs(TransportEngine& engine, std::uint64_t now_ms) {
  if (!engine.wall_clock_warned) {
    const auto wall = engine.clock.wall_secs();
    if (wall && !plausible(*wall)) {
      // Set first: a warning due while WARN is off is never given later.
      engine.wall_clock_warned = true;
      fenra::base::log::warn(
          trace::kTransport,
          "This node's wall clock is implausible (dead RTC, restored snapshot, or missing NTP?). "
          "Announces carry it verbatim and will degrade this node's entries in peers' path tables "
          "until the system clock is fixed",
          {{"wall_unix_secs", *wall}});
    }
  }
  return std::min(estimate(engine, now_ms), kLargestTimestamp);
}

bool announce_clock_trusted(const TransportEngine& engine) {
  if (engine.time_learned) return true;
  const auto wall = engine.clock.wall_secs();
  return wall && plausible(*wall);
}

void learn_time_from_announce(TransportEngine& engine, std::uint64_t emission_secs,
                              std::uint64_t now_ms) {
  if (!plausible(emission_secs)) return;
  const auto wall = engine.clock.wall_secs();
  if (wall) return;
  const std::uint64_t e = estimate(engine, now_ms);
  if (e >= emission_secs) return;
  // The first plausible time is adopted outright; later ones pull the estimate forward by at
  // most a day each, so one forged announce cannot move the clock far.
  const std::uint64_t secs =
      !engine.time_learned ? emission_secs
                           : std::min(detail::saturating_add(e, kMostAheadSecs), emission_secs);
  engine.time_anchor = TimeAnchor{secs, now_ms};
  engine.time_learned = true;
}

}  // namespace bravindle
