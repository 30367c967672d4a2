#pragma once

// The grid that the node's periodic loops tick on: one origin for the whole process (a
// monotonic instant fixed at its first use), each loop anchored at origin + its slot offset and
// ticking at anchor + k x period. A loop that runs long skips the grid points it missed instead
// of running them late one after another. A cadence has one owner (its loop's thread); the
// origin is shared and set once. Every periodic loop of the node takes its ticks from here: a
// loop with a sleep of its own (one that also watches its configuration or a nudge) asks for
// `cadence_due` and reports the tick it took with `take_cadence_tick`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fenra::server::node::loop_cadence {

using GridClock = std::chrono::steady_clock;

// The process's grid origin.
GridClock::time_point grid_origin();

struct LoopCadence {
  std::string name;
  std::chrono::nanoseconds period{};
  std::chrono::nanoseconds slot_offset{};
  GridClock::time_point anchor;
  std::uint64_t next_index = 0;
  bool first_taken = false;

  // anchor + k x period; the clock's largest time when that does not fit.
  GridClock::time_point tick_at(std::uint64_t k) const;
  // The index of the first grid point after `t`: 0 when `t` is not after the anchor, else
  // floor((t - anchor) / period) + 1, saturating at the largest 64-bit value.
  std::uint64_t index_after(GridClock::time_point t) const;
};

// The cadence of `loop_name` (its slot from LOOPS; an unregistered name warns and takes 0) with
// `period` (zero is taken as one second). The next tick index is that of the first grid point
// after now, or 0 when now is not after the anchor.
LoopCadence new_loop_cadence(std::string_view loop_name, std::chrono::nanoseconds period);

// A period configured in whole seconds: zero is one second, and cadences beyond 2^31 s (about 68
// years) are held there so that no grid arithmetic can overflow the clock.
std::chrono::nanoseconds period_of_secs(std::uint64_t secs);

// When the next tick is due: the clock's earliest time (at once) until the first tick is taken,
// then the grid point at the next index.
GridClock::time_point cadence_due(const LoopCadence& cadence);
// The tick due at `now` was taken: the first one only marks the first tick given; a later one
// moves the index to the first grid point after `now`.
void take_cadence_tick(LoopCadence& cadence, GridClock::time_point now);
// The next tick becomes the first grid point strictly after `t` (the anchor when `t` is not
// after it): a loop pushing its next pass at least a period out.
void defer_cadence_to(LoopCadence& cadence, GridClock::time_point t);
// A new period for a running loop (zero is one second): re-anchored with the slot offset for
// that period, the next tick the first grid point after now (the anchor when that lies ahead);
// whether the first tick was given stays.
void retune_loop_cadence(LoopCadence& cadence, std::chrono::nanoseconds period);

// Sleeps until `deadline` unless stopped first: false when the loop is to end.
using SleepUntil = std::function<bool(GridClock::time_point deadline)>;

// The first call returns at once. A later call sleeps until the tick at the next index (or
// returns at once when that point has passed), then moves the index to the first grid point
// after the current time. False when `sleep_until` reported a stop.
bool await_cadence_tick(LoopCadence& cadence, const SleepUntil& sleep_until);

}  // namespace fenra::server::node::loop_cadence
