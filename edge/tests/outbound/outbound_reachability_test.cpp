/*
 * Records timed successes and failures for a peer over a medium and checks the summaries read back
 * for a chosen instant. Recording prunes a ring by age and by a fixed cap, while reading merely
 * leaves out attempts older than the window. The tests therefore give every attempt an explicit
 * instant and pick the reading instant separately, so that pruning and filtering can be told
 * apart.
 */
#include <gtest/gtest.h>

#include "fenra/edge/outbound/reachability.hpp"

namespace fenra::edge::outbound {
namespace {

base::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

TEST(Reachability, TheWindowKeepsItsEdgeAndDropsWhatIsOlder) {
  ReachabilityTracker tracker(60);
  tracker.record_reachability_attempt("p", "http", ReachabilityOutcome::failure("a"),
                                      at(999, 999'999'999));
  tracker.record_reachability_attempt("p", "http", ReachabilityOutcome::success(), at(1000));
  // At 1060 the attempt at exactly 1000 is still inside; the one a nanosecond older is not.
  auto summary = tracker.peer_reachability("p", at(1060)).at(0);
  EXPECT_EQ(summary.attempts, 1u);
  EXPECT_EQ(summary.successes, 1u);
  EXPECT_EQ(summary.last_success_at, at(1000));
  EXPECT_FALSE(summary.last_failure_reason);
  EXPECT_EQ(summary.window_seconds, 60u);
  // All outside: zero attempts, no instants, no ratio.
  summary = tracker.peer_reachability("p", at(2000)).at(0);
  EXPECT_EQ(summary.attempts, 0u);
  EXPECT_FALSE(summary.last_attempt_at);
  EXPECT_FALSE(summary.ratio());
  // The next recording prunes the ring from its oldest end.
  tracker.record_reachability_attempt("p", "http", ReachabilityOutcome::failure("b"), at(1060));
  // Read as of 990, the window reaches back to 930, so the failure just before 1000 would be
  // counted if the ring still held it. Attempts later than the asked instant count too.
  summary = tracker.peer_reachability("p", at(990)).at(0);
  EXPECT_EQ(summary.attempts, 2u);  // 1000 and 1060; the older failure is gone from the ring
  EXPECT_EQ(summary.last_failure_reason, "b");
  EXPECT_EQ(summary.ratio(), 0.5);
}

TEST(Reachability, ARingHoldsAtMostTenThousand) {
  ReachabilityTracker tracker(3600);
  // The attempts lie a nanosecond apart within one second, so none can leave by age and only the
  // cap can drop one.
  for (int i = 0; i < 10001; ++i) {
    tracker.record_reachability_attempt(
        "p", "mesh",
        i == 0 ? ReachabilityOutcome::failure("first") : ReachabilityOutcome::success(),
        at(5000, static_cast<std::uint32_t>(i)));
  }
  const auto summary = tracker.peer_reachability("p", at(5000)).at(0);
  EXPECT_EQ(summary.attempts, 10000u);
  EXPECT_EQ(summary.successes, 10000u);  // the oldest, the failure, was evicted
}

TEST(Reachability, LatestFailureReasonAndLastSuccessOverMedia) {
  ReachabilityTracker tracker(3600);
  const base::Instant now = base::Instant::now();
  base::Instant earlier = now;
  earlier.seconds -= 10;
  tracker.record_reachability_attempt("p", "mesh", ReachabilityOutcome::failure("first", 1),
                                      earlier);
  tracker.record_reachability_attempt("p", "mesh", ReachabilityOutcome::failure("second", 3),
                                      earlier);
  // Both failures carry the same instant; on a tie the one recorded first keeps its reason.
  EXPECT_EQ(tracker.peer_reachability("p", now).at(0).last_failure_reason, "first");
  EXPECT_FALSE(tracker.last_success_at("p"));
  tracker.record_reachability_attempt("p", "mesh", ReachabilityOutcome::success(2), earlier);
  tracker.record_reachability_attempt("p", "http", ReachabilityOutcome::success(4), now);
  tracker.record_reachability_attempt("q", "http", ReachabilityOutcome::success(), now);
  // The later success wins across media: http at now beats mesh ten seconds before.
  EXPECT_EQ(tracker.last_success_at("p"), now);
  EXPECT_FALSE(tracker.last_success_at("nobody"));
  const auto media = tracker.peer_reachability("p", now);
  ASSERT_EQ(media.size(), 2u);  // "q" is not among them
  EXPECT_EQ(tracker.snapshot(now).size(), 3u);
}

TEST(Reachability, AHugeWindowIsHeldAtTheLargest) {
  ReachabilityTracker tracker(~0ULL);
  EXPECT_EQ(tracker.window_seconds(), ReachabilityTracker::kMaxWindowSeconds);
  // From 1 back to -5000000000 is 5000000001 seconds, so the largest window must span at least
  // that without wrapping around.
  tracker.record_reachability_attempt("p", "mesh", ReachabilityOutcome::success(),
                                      at(-5000000000LL));
  EXPECT_EQ(tracker.peer_reachability("p", at(1)).at(0).attempts, 1u);
}

}  // namespace
}  // namespace fenra::edge::outbound
