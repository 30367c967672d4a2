// The keyed warning limiter every repeated warning of the transports passes: how many get
// through per key and window, what the first one of the next window reports, which key goes
// when the table is full, and a clock read out of order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fenra/edge/intake_guards.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Answer = LogThrottle::Answer;

bool passed(const Answer& a) { return !a.suppress; }

TEST(TransportLogThrottle, LetsTheFirstThroughPerWindowAndReportsTheRestNextWindow) {
  const Clock::time_point t0 = Clock::now();
  LogThrottle throttle(300s, 2, 16);
  EXPECT_TRUE(passed(throttle.allow_at("peer", t0)));
  EXPECT_TRUE(passed(throttle.allow_at("peer", t0 + 1s)));
  EXPECT_TRUE(throttle.allow_at("peer", t0 + 2s).suppress);
  EXPECT_TRUE(passed(throttle.allow_at("other", t0 + 2s))) << "keys count apart";
  const Answer next = throttle.allow_at("peer", t0 + 300s);
  EXPECT_TRUE(passed(next));
  EXPECT_EQ(next.suppressed_prev, 1u);
  // The new window started at 300 s: its second call passes with nothing to report.
  const Answer second = throttle.allow_at("peer", t0 + 301s);
  EXPECT_TRUE(passed(second));
  EXPECT_EQ(second.suppressed_prev, 0u);
}

TEST(TransportLogThrottle, TheKeyInsertedFirstIsEvictedEvenWhenJustUsed) {
  const Clock::time_point t0 = Clock::now();
  LogThrottle throttle(60s, 1, 4);
  for (const char* key : {"k1", "k2", "k3", "k4"}) ASSERT_TRUE(passed(throttle.allow_at(key, t0)));
  EXPECT_TRUE(throttle.allow_at("k1", t0 + 1s).suppress) << "k1 used a moment ago";
  EXPECT_TRUE(passed(throttle.allow_at("k5", t0 + 2s)));  // evicts k1, first inserted
  const Answer fresh = throttle.allow_at("k1", t0 + 3s);
  EXPECT_TRUE(passed(fresh)) << "k1 starts afresh";
  EXPECT_EQ(fresh.suppressed_prev, 0u) << "its held-back count went with it";
  EXPECT_TRUE(throttle.allow_at("k3", t0 + 4s).suppress) << "k3 is still held";
}

TEST(TransportLogThrottle, AnEarlierInstantCountsAsInsideTheWindow) {
  const Clock::time_point t0 = Clock::now();
  LogThrottle throttle(60s, 1, 4);
  ASSERT_TRUE(passed(throttle.allow_at("k", t0)));
  EXPECT_TRUE(throttle.allow_at("k", t0 - 120s).suppress);
  const Answer later = throttle.allow_at("k", t0 + 60s);
  EXPECT_TRUE(passed(later));
  EXPECT_EQ(later.suppressed_prev, 1u);
}

TEST(TransportLogThrottle, WithNoneAllowedPerWindowOnlyTheWindowsFirstCallPasses) {
  const Clock::time_point t0 = Clock::now();
  LogThrottle throttle(10s, 0, 4);
  EXPECT_TRUE(passed(throttle.allow_at("k", t0)));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(throttle.allow_at("k", t0 + i * 1s).suppress);
  const Answer next = throttle.allow_at("k", t0 + 10s);
  EXPECT_TRUE(passed(next));
  EXPECT_EQ(next.suppressed_prev, 3u);
  EXPECT_TRUE(throttle.allow_at("k", t0 + 11s).suppress);
}

}  // namespace
}  // namespace fenra::edge
