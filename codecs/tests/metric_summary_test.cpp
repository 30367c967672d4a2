// A period summary's JSON form: members in order, instants in UTC with the fewest fractional
// digits, a non-finite float as null; reading by name or as an array, the tier defaulting to
// basic, and the tier texts taken exactly.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/telemetry.hpp"

namespace fenra::codecs {
namespace {

// Serves as input and as expected output, so it must stay exactly in the form the writer emits,
// down to 1.0 for a whole float.
constexpr const char* kSummary =
    R"({"metric_name":"cpu.load","tenant_id":"tenant-a","period_start":"2026-03-01T06:00:00.500Z",)"
    R"("period_end":"2026-03-01T12:00:00Z","sum":1.5,"min":0.1,"max":1.0,"avg":0.75,"count":2,)"
    R"("unique_label_combinations":1,"consolidation_level":"daily"})";

TEST(MetricSummaryJson, WrittenInOrderAndReadBackByNameOrAsAnArray) {
  const records::MetricSummary summary = read_metric_summary_text(kSummary);
  // The fraction is held apart as nanoseconds: .500 becomes 500'000'000 beside the whole seconds
  // of 06:00:00Z.
  EXPECT_EQ(summary.period_start, (base::Instant{1'772'344'800, 500'000'000}));
  EXPECT_EQ(summary.consolidation_level, records::ConsolidationLevel::daily);
  EXPECT_EQ(write_metric_summary(summary), kSummary);

  // The same summary by position: 08:00:00.5+02:00 is 06:00:00.500Z, and the integer 1 is taken
  // for the float max, so writing it must give kSummary again.
  const records::MetricSummary shifted = read_metric_summary_text(
      R"(["cpu.load","tenant-a","2026-03-01T08:00:00.5+02:00","2026-03-01T12:00:00Z",1.5,0.1,)"
      R"(1,0.75,2,1,"daily"])");
  EXPECT_EQ(write_metric_summary(shifted), kSummary);

  records::MetricSummary odd = summary;
  odd.avg = std::numeric_limits<double>::quiet_NaN();
  odd.max = std::numeric_limits<double>::infinity();
  // max and avg are neighbours in the written order, so one search covers both the infinity and
  // the NaN.
  EXPECT_NE(write_metric_summary(odd).find(R"("max":null,"avg":null,)"), std::string::npos);
}

TEST(MetricSummaryJson, TheTierMayBeAbsentAndIsReadExactly) {
  // Swaps the tier for an unknown member, so one input shows both that the default applies and
  // that unknown members are skipped.
  std::string without = kSummary;
  without.replace(without.find(R"(,"consolidation_level":"daily")"),
                  std::string(R"(,"consolidation_level":"daily")").size(), R"(,"extra":[1])");
  EXPECT_EQ(read_metric_summary_text(without).consolidation_level,
            records::ConsolidationLevel::basic);

  // Returns the parse error's text, or a marker when the read succeeds; an exception of another
  // type escapes and fails the test.
  const auto refusal = [](const std::string& text) -> std::string {
    try {
      read_metric_summary_text(text);
    } catch (const base::json::ParseError& error) {
      return error.what();
    }
    return "no refusal";
  };
  std::string no_count = kSummary;
  no_count.replace(no_count.find(R"("count":2,)"), std::string(R"("count":2,)").size(), "");
  EXPECT_NE(refusal(no_count).find("missing field `count`"), std::string::npos)
      << refusal(no_count);
  std::string twice = kSummary;
  // Index 1 is just after the opening brace, so the original sum further on becomes the repeated
  // one.
  twice.insert(1, R"("sum":2,)");
  EXPECT_NE(refusal(twice).find("duplicate field `sum`"), std::string::npos) << refusal(twice);
  for (const char* tier : {"Daily", "DAILY", "hourly", ""}) {
    std::string text = kSummary;
    // The 7 covers the five letters of daily and its two quotes.
    text.replace(text.find("\"daily\""), 7, std::string("\"") + tier + "\"");
    EXPECT_NE(refusal(text), "no refusal") << tier;
  }
}

}  // namespace
}  // namespace fenra::codecs
