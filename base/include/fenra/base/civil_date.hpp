#pragma once

// Calendar arithmetic on the proleptic Gregorian calendar, as the instant readers and the
// federation's bounds of representable instants use it.

#include <cstdint>

namespace fenra::base {

// Days from 1970-01-01 to the given date (H. Hinnant's civil-day algorithm, with the era shift
// that makes the divisions floor for negative years). `m` is 1-12, `d` 1-31.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(days_from_civil(1969, 12, 31) == -1);

}  // namespace fenra::base
