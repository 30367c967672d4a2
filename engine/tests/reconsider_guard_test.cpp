// The reconsideration filing guard: the harassment cluster score and check, the composed
// admission (cluster, then budget, then event limit; a refusal counts nothing), the outcome
// report, and the verdict's JSON text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fenra/engine/reconsider/dos_guard.hpp"

namespace fenra::engine::reconsider {
namespace {

constexpr std::uint64_t kWeek = 604800000;
constexpr std::uint64_t kNow = 10 * kWeek;

FilingAdmission admitted() { return FilingAdmission{true, std::nullopt}; }
FilingAdmission refused(FilingRejection rejection) {
  return FilingAdmission{false, std::move(rejection)};
}

TEST(HarassmentCluster, CountsThePairsFilingsFromTheWindowStartOn) {
  HarassmentTracker tracker;
  tracker.threshold = 3.0;
  tracker.window_ms = 1000;
  tracker.filings[{"r", "t"}] = {{"e1", 4000}, {"e2", 4500}, {"e3", 3999}};
  tracker.filings[{"r", "other"}] = {{"e4", 5000}, {"e5", 5000}, {"e6", 5000}};
  // At 5000 the window starts at 4000: e1 (exactly there) and e2 count, e3 does not.
  EXPECT_EQ(cluster_score(tracker, "r", "t", 5000), 2.0);
  EXPECT_EQ(harassment_cluster_check(tracker, "r", "t", 5000), std::nullopt);
  // A now inside the first window counts every filing of the pair.
  EXPECT_EQ(cluster_score(tracker, "r", "t", 999), 3.0);
  EXPECT_EQ(cluster_score(tracker, "r", "nobody", 5000), 0.0);
  EXPECT_EQ(cluster_score(HarassmentTracker{}, "r", "t", 5000), 0.0);

  tracker.filings[{"r", "t"}]["e7"] = 4900;
  const HarassmentTracker before = tracker;
  EXPECT_EQ(harassment_cluster_check(tracker, "r", "t", 5000),
            (HarassmentClusterDetected{"r", "t", 3.0, 3.0}));
  EXPECT_EQ(tracker.filings, before.filings);  // the check only reads
  // Both texts match exactly: ("r", "t") is not ("r ", "t") nor ("rt", "").
  EXPECT_EQ(cluster_score(tracker, "r ", "t", 5000), 0.0);
  EXPECT_EQ(cluster_score(tracker, "rt", "", 5000), 0.0);
}

TEST(ReconsiderDosGuard, AThirdFilingAgainstOneTargetIsAHarassmentClusterUntilOneAgesOut) {
  ReconsiderDosGuard guard;
  EXPECT_EQ(guard.admit_filing("e1", "r", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("e2", "r", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("e3", "r", "t", kNow),
            refused(HarassmentClusterDetected{"r", "t", 2.0, 2.0}));
  EXPECT_EQ(guard.admit_filing("e3", "r", "u", kNow), admitted());
  // e1 and e2 lie exactly a window back: still counted; one millisecond later they are not.
  EXPECT_NE(guard.admit_filing("e4", "r", "t", kNow + kWeek), admitted());
  EXPECT_EQ(guard.admit_filing("e4", "r", "t", kNow + kWeek + 1), admitted());
}

TEST(ReconsiderDosGuard, TheEventLimitRefusesTheEleventhAndGivesTheBudgetEntryBack) {
  ReconsiderDosGuard::Settings settings;
  settings.actor_budget = 1;
  ReconsiderDosGuard guard(settings);
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(guard.admit_filing("e", "r" + n, "t" + n, kNow), admitted());
  }
  EXPECT_EQ(guard.admit_filing("e", "late", "t", kNow), refused(EventRateLimited{"e", 10, 10}));
  // The refusal took nothing from "late", whose budget of one still admits a filing.
  EXPECT_EQ(guard.admit_filing("other", "late", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("other2", "late", "t2", kNow),
            refused(ActorBudgetExhausted{"late", 1, 1, kWeek}));

  // A rejected outcome frees one slot; reporting twice frees two; an unknown event nothing.
  guard.record_outcome("never", "r0", FilingOutcome::Rejected);
  guard.record_outcome("e", "r0", FilingOutcome::Rejected);
  guard.record_outcome("e", "r1", FilingOutcome::Rejected);
  EXPECT_EQ(guard.admit_filing("e", "x1", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("e", "x2", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("e", "x3", "t", kNow), refused(EventRateLimited{"e", 10, 10}));
}

TEST(ReconsiderDosGuard, TheBudgetRefusesTheThirtyFirstUntilRefilledOrAgedOut) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(guard.admit_filing("e" + n, "r", "t" + n, kNow + i), admitted());
  }
  const FilingAdmission exhausted = refused(ActorBudgetExhausted{"r", 30, 30, kWeek});
  EXPECT_EQ(guard.admit_filing("e30", "r", "t30", kNow + 30), exhausted);
  // A successful outcome gives one filing back at once; a rejected one gives none.
  guard.record_outcome("e3", "r", FilingOutcome::Rejected);
  EXPECT_EQ(guard.admit_filing("e30", "r", "t30", kNow + 30), exhausted);
  guard.record_outcome("e5", "r", FilingOutcome::Successful);
  EXPECT_EQ(guard.admit_filing("e30", "r", "t30", kNow + 30), admitted());
  EXPECT_EQ(guard.admit_filing("e31", "r", "t31", kNow + 31), exhausted);
  // The oldest filing (at kNow) leaves the window one millisecond after a week.
  EXPECT_EQ(guard.admit_filing("e31", "r", "t31", kNow + kWeek), exhausted);
  EXPECT_EQ(guard.admit_filing("e31", "r", "t31", kNow + kWeek + 1), admitted());
}

TEST(ReconsiderDosGuard, AHarassmentRefusalLeavesBudgetAndEventUntouched) {
  ReconsiderDosGuard::Settings settings;
  settings.actor_budget = 3;
  settings.event_limit = 3;
  ReconsiderDosGuard guard(settings);
  ASSERT_EQ(guard.admit_filing("e", "r", "t", kNow), admitted());
  ASSERT_EQ(guard.admit_filing("f", "r", "t", kNow), admitted());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(guard.admit_filing("e", "r", "t", kNow),
              refused(HarassmentClusterDetected{"r", "t", 2.0, 2.0}));
  }
  // "r" still has one filing of budget and "e" two open slots.
  EXPECT_EQ(guard.admit_filing("e", "r", "u", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("g", "r", "v", kNow),
            refused(ActorBudgetExhausted{"r", 3, 3, kWeek}));
  EXPECT_EQ(guard.admit_filing("e", "s", "t", kNow), admitted());
  EXPECT_EQ(guard.admit_filing("e", "q", "t", kNow), refused(EventRateLimited{"e", 3, 3}));
}

TEST(FilingAdmissionJson, AdmissionAndEachRefusalInFieldOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    FilingAdmission verdict;
    std::string json;
  } cases[] = {
      {admitted(), R"({"admitted":true})"},
      {refused(EventRateLimited{"e\"1", 10, 10}),
       R"({"admitted":false,"rejection":{"EventRateLimited":{"event_id":"e\"1","active":10,"limit":10}}})"},
      {refused(ActorBudgetExhausted{"r", 30, 30, kWeek}),
       R"({"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r","used":30,"budget":30,"window_ms":604800000}}})"},
      {refused(HarassmentClusterDetected{"r", "t\n", 2.0, 2.0}),
       R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r","target_id":"t\n","cluster_score":2.0,"threshold":2.0}}})"},
      {refused(HarassmentClusterDetected{"r", "t", 0.5, nan}),
       R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r","target_id":"t","cluster_score":0.5,"threshold":null}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(filing_admission_json(c.verdict), c.json);
}

}  // namespace
}  // namespace fenra::engine::reconsider
