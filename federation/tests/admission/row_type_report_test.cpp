// The row-type gate's report-only counters: bounded labels, no count lost under concurrent
// increments, the composer and unregistered reports and the report over a directory's census.

#include "fenra/federation/admission/row_type_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/namespaces/scores_dimension_gate.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

// A label without an entry counts as 0, which lets callers take a starting count before the label
// has been seen.
std::uint64_t count_of(const Entries& entries, const std::string& label) {
  for (const auto& [name, count] : entries)
    if (name == label) return count;
  return 0;
}

TEST(LabelCounter, KeepsSixtyFourLabelsThenCountsUnderOther) {
  LabelCounter counter;
  // Adding 100 gives the labels "l100" to "l163", which fills the 64 places exactly.
  for (int i = 0; i < 64; ++i) counter.increment("l" + std::to_string(100 + i));
  // "_other" has no entry until a label overflows, so the size is 64 here and 65 after the late
  // labels.
  EXPECT_EQ(counter.snapshot().size(), 64u);
  counter.increment("late-1");
  counter.increment("late-2");
  counter.increment("l100");  // one of the first 64: its own entry
  const Entries entries = counter.snapshot();
  ASSERT_EQ(entries.size(), 65u);
  // Both late labels fall into the shared entry, while "l100" already has a place and goes on to
  // 2. Being full stops new labels, not increments of known ones.
  EXPECT_EQ(count_of(entries, "_other"), 2u);
  EXPECT_EQ(count_of(entries, "l100"), 2u);
  EXPECT_EQ(count_of(entries, "late-1"), 0u);
}

TEST(LabelCounter, SnapshotIsInByteOrder) {
  LabelCounter counter;
  // Odd numbers give 32 labels starting with "b" and even ones 32 starting with "A", so the
  // overflow entry should land between two equal halves, at index 32.
  for (int i = 0; i < 64; ++i) counter.increment(i % 2 ? "b" + std::to_string(i) : "A" + std::to_string(i));
  counter.increment("zzz");  // counted under "_other"
  const Entries entries = counter.snapshot();
  ASSERT_EQ(entries.size(), 65u);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  // Upper case before "_other", "_other" before lower case.
  EXPECT_EQ(entries[32].first, "_other");
  EXPECT_EQ(entries[31].first.front(), 'A');
  EXPECT_EQ(entries[33].first.front(), 'b');
}

// Every thread increments the same 1000 labels once each. Which 64 labels win a place depends on
// scheduling, so the checks below avoid naming them and rely on totals that hold for any winner.
TEST(LabelCounter, SixteenThreadsLoseNoCount) {
  LabelCounter counter;
  constexpr int kThreads = 16;
  constexpr int kLabels = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `kLabels` is a constexpr read by value and needs no capture; the counter is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&counter] {
      for (int i = 0; i < kLabels; ++i) counter.increment("label-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const Entries entries = counter.snapshot();
  EXPECT_EQ(entries.size(), 65u);
  std::uint64_t total = 0;
  for (const auto& [label, count] : entries) total += count;
  // 16 threads times 1000 labels is 16000 increments, wherever they were filed.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads) * kLabels);
  // Every label that got an entry of its own has all sixteen increments.
  for (const auto& [label, count] : entries) {
    if (label != "_other") EXPECT_EQ(count, static_cast<std::uint64_t>(kThreads)) << label;
  }
  // The other 936 labels leave 16 * 936 = 14976 here, and the 64 placed ones hold 1024. A label
  // split between its own entry and "_other" would break this sum or the check above.
  EXPECT_EQ(count_of(entries, "_other"), static_cast<std::uint64_t>(kThreads) * (kLabels - 64));
}

TEST(RowTypeReport, UnregisteredRowsAreCountedAndLoggedByTypeStem) {
  base::log::Capture capture;
  const std::string type = "zz-unregistered-row-type";
  // The counter is obtained through a function and not created here, so the test measures the
  // increase rather than an absolute value.
  const std::uint64_t before = count_of(admitted_unregistered_counter().snapshot(), type);
  report_unregistered(type, "att-1");
  report_unregistered(type, "(local)");
  EXPECT_EQ(count_of(admitted_unregistered_counter().snapshot(), type), before + 2);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::federation::row_type");
  // Fields are compared as a vector, so their order matters as well as their values. This is the
  // second call, whose id is the literal "(local)".
  const std::vector<base::log::EventField> want = {
      {"metric", "persist_attestation_type_unregistered_total"},
      {"type_stem", type},
      {"attestation_type", type},
      {"attestation_id", "(local)"},
      {"enforcement", "report"}};
  EXPECT_EQ(events[1].fields, want);
}

TEST(RowTypeReport, ComposerDimensionsTheScoresGateRefusesAreCountedNotRefused) {
  base::log::Capture capture;
  const std::string dimension = "zz-no-such-family:thing";
  std::string kind;
  // The refusal kind is taken from the scores policy itself, so the expected label follows
  // whatever token that policy gives this dimension.
  try {
    namespaces::DimensionAdmissionPolicy::default_policy().check(dimension, "agent");
  } catch (const records::FederationError& error) {
    kind = std::string(error.kind_token());
  }
  ASSERT_FALSE(kind.empty()) << "the fixture's dimension must be one the scores gate refuses";
  const std::string label = "recants:" + kind;
  const std::uint64_t before = count_of(composer_dimension_would_refuse_counter().snapshot(), label);

  // The dimension that just made the policy throw passes here for a "recants" row; the refusal
  // survives as a count and one log event.
  EXPECT_NO_THROW(gate_composer_dimension("recants", dimension, "agent"));
  EXPECT_EQ(count_of(composer_dimension_would_refuse_counter().snapshot(), label), before + 1);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields[1], (base::log::EventField{"label", label}));

  // A blank dimension, a non-composer type and a scores row count nothing here.
  EXPECT_NO_THROW(gate_composer_dimension("recants", std::string_view("  "), "agent"));
  EXPECT_NO_THROW(gate_composer_dimension("endorses", dimension, "agent"));
  // A scores row is really refused, and the unchanged count below shows that such a refusal is not
  // also recorded as a would-refuse.
  EXPECT_THROW(gate_composer_dimension("scores", dimension, "agent"), records::FederationError);
  EXPECT_EQ(count_of(composer_dimension_would_refuse_counter().snapshot(), label), before + 1);
}

// Serves whatever census rows the test sets, leaving the other accessors to the base class.
class CensusDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  std::vector<records::AttestationTypeCensusRow> attestation_type_census() const override {
    return rows;
  }
  std::vector<records::AttestationTypeCensusRow> rows;
};

TEST(RowTypeReport, ListsTheHeldUnregisteredTypesWithBothCounters) {
  CensusDirectory directory;
  const base::Instant oldest = base::parse_rfc3339("2026-05-01T12:00:00Z");
  const base::Instant newest = base::parse_rfc3339("2026-05-02T12:00:00Z");
  // "scores" is a registered type and must drop out of the report, leaving the second row with its
  // count and both instants intact.
  directory.rows = {{"scores", 4, oldest, newest}, {"zz-held-unregistered", 2, oldest, newest}};
  const RowTypeReport report = row_type_report(directory);
  EXPECT_EQ(report.enforcement, "report");
  ASSERT_EQ(report.held_unregistered.size(), 1u);
  EXPECT_EQ(report.held_unregistered[0],
            (HeldUnregisteredType{"zz-held-unregistered", "zz-held-unregistered", 2, oldest, newest}));
  // Nothing increments the counter between the report and this snapshot, so they match regardless
  // of what earlier tests added.
  EXPECT_EQ(report.admitted_unregistered, admitted_unregistered_counter().snapshot());

  // A hand-made report keeps the expected JSON independent of the shared counters. Its last list
  // is empty on purpose, to show that it is written as [] and not left out.
  const std::string json = row_type_report_json(
      RowTypeReport{"report", report.held_unregistered, {{"a", 1}}, {}});
  EXPECT_EQ(json,
            R"({"enforcement":"report","held_unregistered":[{"attestation_type":"zz-held-unregistered",)"
            R"("type_stem":"zz-held-unregistered","count":2,"oldest":"2026-05-01T12:00:00Z",)"
            R"("newest":"2026-05-02T12:00:00Z"}],"admitted_unregistered":[{"label":"a","count":1}],)"
            R"("composer_dimension_would_refuse":[]})");
}

}  // namespace
}  // namespace fenra::federation::admission
