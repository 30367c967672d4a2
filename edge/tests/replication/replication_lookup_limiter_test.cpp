// The identifier lookup limiter: quota and quiet reset, the backoff ladder, the sliding budgets,
// and the bounded table's sweep and fair eviction.

#include "fenra/edge/replication/lookup_limiter.hpp"

#include <gtest/gtest.h>

namespace fenra::edge::replication {
namespace {

LimitVerdict allowed(std::uint64_t suppressed = 0) { return LimitAllowed{suppressed}; }

LookupLimiterConfig quota_only(std::uint32_t quota, std::uint64_t quiet, std::size_t max_keys) {
  LookupLimiterConfig c;
  c.quota = quota;
  c.quiet_secs = quiet;
  c.max_keys = max_keys;
  return c;
}

TEST(LookupLimiter, AQuotaResetsAfterAQuietPeriodAndReportsTheRefusalsInBetween) {
  LookupLimiter limiter(quota_only(3, 100, 8));
  for (std::uint64_t t : {0, 10, 20}) EXPECT_EQ(limiter.check("k", "k", t), allowed()) << t;
  EXPECT_EQ(limiter.check("k", "k", 30), LimitVerdict(LimitReason::quota_spent));
  EXPECT_EQ(limiter.check("k", "k", 50), LimitVerdict(LimitReason::quota_spent));
  // Quiet is measured from the last allowed request (20), not the last refusal.
  EXPECT_EQ(limiter.check("k", "k", 119), LimitVerdict(LimitReason::quota_spent));
  EXPECT_EQ(limiter.check("k", "k", 120), allowed(3));
  EXPECT_EQ(limiter.check("k", "k", 121), allowed(0));
}

TEST(LookupLimiter, EachBreachDoublesTheBackoffUpToItsCap) {
  LookupLimiterConfig c = quota_only(1, 1'000'000, 8);
  c.backoff_enabled = true;
  c.backoff_base_secs = 10;
  c.backoff_cap_secs = 60;
  LookupLimiter limiter(c);
  std::uint64_t t = 0;
  EXPECT_EQ(limiter.check("k", std::nullopt, t), allowed());
  // Each breach starts a backoff; the next request after it ends breaches again (the quota is
  // still spent), so the lengths climb 10, 20, 40, 60, 60.
  for (std::uint64_t length : {10, 20, 40, 60, 60}) {
    EXPECT_EQ(limiter.check("k", std::nullopt, t), LimitVerdict(LimitReason::quota_spent)) << t;
    EXPECT_EQ(limiter.check("k", std::nullopt, t + length - 1),
              LimitVerdict(LimitReason::backing_off))
        << length;
    t += length;
  }
  EXPECT_EQ(limiter.check("k", std::nullopt, t), LimitVerdict(LimitReason::quota_spent));
  EXPECT_EQ(limiter.check("k", std::nullopt, t + 1), LimitVerdict(LimitReason::backing_off));
}

TEST(LookupLimiter, SlidingBudgetsRefuseOnceSpentAndALimitOfZeroRefusesEverything) {
  LookupLimiterConfig c = quota_only(1000, 1'000'000, 8);
  c.window1_enabled = true;
  c.window1_secs = 60;
  c.window1_limit = 2;
  c.window2_enabled = true;
  c.window2_secs = 3600;
  c.window2_limit = 3;
  LookupLimiter limiter(c);
  EXPECT_EQ(limiter.check("k", std::nullopt, 0), allowed());
  EXPECT_EQ(limiter.check("k", std::nullopt, 1), allowed());
  EXPECT_EQ(limiter.check("k", std::nullopt, 2), LimitVerdict(LimitReason::drain_ceiling));
  EXPECT_EQ(limiter.check("k", std::nullopt, 60), allowed(1));  // a new first window
  EXPECT_EQ(limiter.check("k", std::nullopt, 120), LimitVerdict(LimitReason::drain_ceiling));
  EXPECT_EQ(limiter.check("k", std::nullopt, 3600), allowed(1));  // both windows restart

  LookupLimiterConfig none = quota_only(1000, 1'000'000, 8);
  none.window1_enabled = true;
  none.window1_secs = 10;
  none.window1_limit = 0;
  LookupLimiter closed(none);
  for (std::uint64_t t : {0, 5, 10, 100})
    EXPECT_EQ(closed.check("k", std::nullopt, t), LimitVerdict(LimitReason::drain_ceiling)) << t;
}

TEST(LookupLimiter, AFullTableSweepsQuietKeysThenEvictsFromTheLargestSource) {
  // All quiet: the newcomer is admitted after the sweep.
  {
    LookupLimiter limiter(quota_only(5, 30, 3));
    for (const char* k : {"a", "b", "c"}) EXPECT_EQ(limiter.check(k, k, 0), allowed());
    EXPECT_EQ(limiter.check("d", "d", 10), LimitVerdict(LimitReason::at_capacity));
    EXPECT_EQ(limiter.check("d", "d", 30), allowed());
    EXPECT_EQ(limiter.size(), 1u);
    EXPECT_EQ(limiter.dropped_refusals(), 1u);
  }
  // Source A holds three keys, B one: B's newcomer evicts one of A's; A's newcomer is refused.
  {
    LookupLimiter limiter(quota_only(5, 1'000, 4));
    for (const char* k : {"a1", "a2", "a3"}) EXPECT_EQ(limiter.check(k, "A", 0), allowed());
    EXPECT_EQ(limiter.check("b1", "B", 0), allowed());
    EXPECT_EQ(limiter.check("a4", "A", 1), LimitVerdict(LimitReason::at_capacity));
    EXPECT_EQ(limiter.check("b2", "B", 1), allowed());
    EXPECT_TRUE(limiter.holds("b1"));
    EXPECT_TRUE(limiter.holds("b2"));
    EXPECT_EQ(limiter.holds("a1") + limiter.holds("a2") + limiter.holds("a3"), 2);
    // Now A holds two and B two: nobody hoards, so B's next newcomer is refused too.
    EXPECT_EQ(limiter.check("b3", "B", 2), LimitVerdict(LimitReason::at_capacity));
  }
  // Pinned keys are neither swept nor evicted.
  {
    LookupLimiter limiter(quota_only(5, 30, 3));
    for (const char* k : {"a1", "a2", "a3"}) EXPECT_EQ(limiter.check(k, "A", 0), allowed());
    for (const char* k : {"a1", "a2", "a3"}) EXPECT_TRUE(limiter.pin(k));
    EXPECT_EQ(limiter.check("b1", "B", 100), LimitVerdict(LimitReason::at_capacity));
    EXPECT_EQ(limiter.size(), 3u);
  }
}

TEST(SourceTally, TheHoarderIsTheLargestOtherSourceTheAbsentOneFirstAmongEquals) {
  SourceTally tally;
  tally.increase("b");
  tally.increase("b");
  tally.increase(std::nullopt);
  tally.increase(std::nullopt);
  tally.increase("a");
  EXPECT_EQ(tally.max(), 2u);
  EXPECT_EQ(tally.hoarder("a"), std::optional<SourceTally::Source>(SourceTally::Source{}));
  EXPECT_EQ(tally.hoarder(std::nullopt), std::optional<SourceTally::Source>("b"));
  tally.decrease("a");
  EXPECT_EQ(tally.count("a"), 0u);
  tally.decrease(std::nullopt);
  tally.decrease(std::nullopt);
  tally.decrease("b");
  tally.decrease("b");
  EXPECT_EQ(tally.max(), 0u);
  EXPECT_EQ(tally.hoarder("a"), std::nullopt);
}

}  // namespace
}  // namespace fenra::edge::replication
