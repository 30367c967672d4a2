/*
 * Computes tick times from an anchor and an index instead of adding up sleeps, so lateness in one
 * pass does not shift the later ticks. A cadence is anchored when created or retuned; its loop
 * then asks for the due time, waits, and takes the tick, which moves the index past the current
 * time. The origin is the one value shared between cadences.
 */
#include "node/loop_cadence/loop_grid.hpp"

#include <algorithm>
#include <limits>

#include "node/loop_cadence/loop_cadence.hpp"

namespace fenra::server::node::loop_cadence {

GridClock::time_point grid_origin() {
  // Initialisation of a function-local static is thread-safe, so loops starting together still get
  // the same origin.
  static const GridClock::time_point origin = GridClock::now();
  return origin;
}

GridClock::time_point LoopCadence::tick_at(std::uint64_t k) const {
  const auto step = std::chrono::duration_cast<GridClock::duration>(period).count();
  const auto room = (GridClock::time_point::max() - anchor).count();
  // Tests k against the room left before the clock's end by division, since multiplying first
  // could already overflow.
  if (step > 0 && k > static_cast<std::uint64_t>(room / step)) return GridClock::time_point::max();
  return anchor + GridClock::duration(static_cast<GridClock::rep>(k) * step);
}

std::uint64_t LoopCadence::index_after(GridClock::time_point t) const {
  if (t <= anchor) return 0;
  const auto step = std::chrono::duration_cast<GridClock::duration>(period).count();
  // Needs a non-zero period, which anchor_cadence ensures. With a 10 s period, 25 s past the
  // anchor gives 2 + 1 = 3, the tick at 30 s; exactly 20 s also gives 3.
  const auto whole = static_cast<std::uint64_t>((t - anchor).count() / step);
  if (whole == std::numeric_limits<std::uint64_t>::max()) return whole;
  return whole + 1;
}

std::chrono::nanoseconds period_of_secs(std::uint64_t secs) {
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 31;
  if (secs == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongest)));
}

namespace {

// Slot offset and anchor for the cadence's name and its (never zero) period.
void anchor_cadence(LoopCadence& cadence, std::chrono::nanoseconds period) {
  // The order matters: the slot offset depends on the period, the anchor on the offset, and the
  // index on both period and anchor.
  cadence.period = period.count() == 0 ? std::chrono::seconds(1) : period;
  cadence.slot_offset = loop_slot(cadence.name, cadence.period);
  cadence.anchor =
      grid_origin() + std::chrono::duration_cast<GridClock::duration>(cadence.slot_offset);
  cadence.next_index = cadence.index_after(GridClock::now());
}

}  // namespace

LoopCadence new_loop_cadence(std::string_view loop_name, std::chrono::nanoseconds period) {
  LoopCadence cadence;
  cadence.name = std::string(loop_name);
  anchor_cadence(cadence, period);
  return cadence;
}

void retune_loop_cadence(LoopCadence& cadence, std::chrono::nanoseconds period) {
  anchor_cadence(cadence, period);
}

GridClock::time_point cadence_due(const LoopCadence& cadence) {
  if (!cadence.first_taken) return GridClock::time_point::min();
  return cadence.tick_at(cadence.next_index);
}

void take_cadence_tick(LoopCadence& cadence, GridClock::time_point now) {
  // The index stays as it was, so the second tick falls on the grid point chosen at anchoring, or
  // at a later retune or deferral.
  if (!cadence.first_taken) {
    cadence.first_taken = true;
    return;
  }
  cadence.next_index = cadence.index_after(now);
}

void defer_cadence_to(LoopCadence& cadence, GridClock::time_point t) {
  cadence.next_index = cadence.index_after(t);
}

bool await_cadence_tick(LoopCadence& cadence, const SleepUntil& sleep_until) {
  const GridClock::time_point due = cadence_due(cadence);
  // A stop returns before the tick is taken and leaves the cadence unchanged. The clock is read
  // again below because the sleep may end well after the due time.
  if (GridClock::now() < due && !sleep_until(due)) return false;
  take_cadence_tick(cadence, GridClock::now());
  return true;
}

}  // namespace fenra::server::node::loop_cadence
