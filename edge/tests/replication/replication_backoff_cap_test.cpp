// The no-route backoff's ceiling from float seconds: at least one second, the exact value's
// milliseconds truncated, saturation at the top, and the two refusal texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/edge/replication/no_route_backoff.hpp"

namespace fenra::edge::replication {
namespace {

// A length under one second is raised to 1000 ms. Fractions of a millisecond are cut, not rounded:
// 1.0015 s is 1001.5 ms and gives 1001. At 1.8e19 s the seconds still fit in 64 bits but the
// milliseconds do not, so the result is kMax.
TEST(ReplicationBackoffCap, SecondsBecomeACeilingOfAtLeastOneSecond) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double secs;
    std::uint64_t ms;
  } cases[] = {
      {0.0, 1000},         {0.5, 1000},    {1.0, 1000},           {1.5, 1500},
      {1.0015, 1001},      {2.0, 2000},    {900.0, 900'000},      {1e9, 1'000'000'000'000ull},
      {1.8e19, kMax},      {1.8446744073709550e19, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_ms_from_secs(c.secs), c.ms) << c.secs;

  // The setter is given the converted value, and a second call replaces the first.
  auto backoff = NoRouteBackoff::create();
  backoff->set_backoff_cap_ms(cap_ms_from_secs(0.5));
  EXPECT_EQ(backoff->cap_ms(), 1000u);
  backoff->set_backoff_cap_ms(cap_ms_from_secs(1.5));
  EXPECT_EQ(backoff->cap_ms(), 1500u);
}

// Sign is judged apart from size, so -INFINITY gets the negative text. The limit is 2^64 s; the
// double just below it is accepted above and saturates.
TEST(ReplicationBackoffCap, NegativeNanAndTooLargeAreRefused) {
  const std::string negative = "cannot convert float seconds to Duration: value is negative";
  const std::string too_big =
      "cannot convert float seconds to Duration: value is either too big or NaN";
  const struct {
    double secs;
    const std::string& text;
  } cases[] = {
      {-1.0, negative},
      {-1e-9, negative},
      {-INFINITY, negative},
      {NAN, too_big},
      {INFINITY, too_big},
      {18446744073709551616.0, too_big},
  };
  for (const auto& c : cases) {
    try {
      cap_ms_from_secs(c.secs);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.secs;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), c.text) << c.secs;
    }
  }
}

}  // namespace
}  // namespace fenra::edge::replication
