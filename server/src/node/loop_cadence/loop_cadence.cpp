/*
 * Turns a loop's position in LOOPS into its start delay, so reordering that list moves the delays
 * of the loops.
 */
#include "node/loop_cadence/loop_cadence.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/log.hpp"

namespace fenra::server::node::loop_cadence {

std::chrono::nanoseconds loop_slot(std::string_view loop_name, std::chrono::nanoseconds period) {
  const auto found = std::find(LOOPS.begin(), LOOPS.end(), loop_name);
  if (found == LOOPS.end()) {
    base::log::warn(
        "fenra_server::loop_cadence",
        "periodic loop is not registered in loop_cadence::LOOPS \u2014 it shares slot 0 "
        "with the first registered loop and can tick alongside it (FenraServer#575); "
        "add it to that list",
        {{"loop_name", std::string(loop_name)}});
    return std::chrono::nanoseconds(0);
  }
  const auto slot = static_cast<std::int64_t>(found - LOOPS.begin());
  // 2.5 s per slot in nanoseconds: "pair_rooms", at index 11, gets 27.5 s.
  const std::chrono::nanoseconds offset(slot * 2'500'000'000LL);
  if (offset < period) return offset;
  const std::int64_t divisor = std::max<std::int64_t>(period.count(), 1);
  // Wrapping keeps the delay below one period: 27.5 s with a 10 s period becomes 7.5 s.
  return std::chrono::nanoseconds(offset.count() % divisor);
}

}  // namespace fenra::server::node::loop_cadence
