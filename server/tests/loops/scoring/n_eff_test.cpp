// The capacity score's arithmetic held to numpy's figures on the committed inputs, the gate, and
// the coalescing bucket's widths and edges.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "loops/scoring/n_eff.hpp"

namespace fenra::server::loops::scoring {
namespace {

namespace json = base::json;

// Reads the number from its own decimal text, so strtod yields the nearest double and no narrower
// type comes between the file and the comparison.
double number(const json::Value& v) { return std::strtod(v.as_number().text.c_str(), nullptr); }

TEST(EffectiveDimensionality, MatchesTheNumpyRecomputation) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/../../python/tests/vectors/scoring_n_eff.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json::Value vectors = json::parse(text);
  const auto& cases = vectors.find("cases")->as_array();
  // With no cases the loop below would check nothing and still pass.
  ASSERT_GE(cases.size(), 8u);
  for (const json::Value& c : cases) {
    SCOPED_TRACE(c.find("name")->as_string());
    std::vector<FeatureRow> rows;
    for (const json::Value& r : c.find("rows")->as_array()) {
      FeatureRow row;
      for (std::size_t j = 0; j < kFeatureCount; ++j) {
        const json::Value& v = r.as_array()[j];
        // JSON has no NaN, so a string cell, whatever its text, stands for one; a null cell leaves
        // the entry as the row was built.
        if (v.is_string()) row[j] = std::nan("");
        else if (!v.is_null()) row[j] = number(v);
      }
      rows.push_back(row);
    }
    const Dimensionality got = effective_dimensionality(rows);
    const json::Value& want = *c.find("expected");
    EXPECT_EQ(got.sample_size, static_cast<std::uint64_t>(number(*want.find("sample_size"))));
    EXPECT_EQ(got.feature_dim, static_cast<std::uint64_t>(number(*want.find("feature_dim"))));
    // The tolerance is relative above 1 and absolute below it: 5e-9 for a value of 5, but 1e-9 for
    // 0.3.
    EXPECT_NEAR(got.n_eff_pr, number(*want.find("n_eff_pr")), 1e-9 * std::max(1.0, got.n_eff_pr));
    EXPECT_NEAR(got.n_eff_h, number(*want.find("n_eff_h")), 1e-9 * std::max(1.0, got.n_eff_h));
    // The expected eigenvalues are listed in ascending order, so a sorted copy is compared and the
    // order the function returns them in is not fixed here.
    std::vector<double> eigen = got.eigenvalues;
    std::sort(eigen.begin(), eigen.end());
    const auto& expected = want.find("eigenvalues")->as_array();
    // Has to stop the test on a mismatch, because the next loop indexes both lists by the same i.
    ASSERT_EQ(eigen.size(), expected.size());
    for (std::size_t i = 0; i < eigen.size(); ++i) EXPECT_NEAR(eigen[i], number(expected[i]), 1e-9);
    EXPECT_LE(got.n_eff_pr, static_cast<double>(got.feature_dim) + 1e-12);
  }
}

TEST(EffectiveDimensionality, UsableRowsNeedThePlausibilityOrTheKEff) {
  FeatureRow only_flags{};
  // Filling column 4 and up shows that the number of filled cells does not matter, whereas column
  // 2 alone makes a row usable.
  for (std::size_t j = 4; j < kFeatureCount; ++j) only_flags[j] = 1.0;
  EXPECT_FALSE(usable(only_flags));
  FeatureRow k_eff{};
  k_eff[2] = 3.0;
  EXPECT_TRUE(usable(k_eff));
}

TEST(NEffGate, RisesToFullAtTheTargetAndIsZeroBelowTheSampleGate) {
  // The arguments are n_eff, sample size, sample gate and target. 4 / 8 gives 0.5, and 11 / 8 is
  // capped at 1. A sample equal to the gate passes; 19 against 20 gives 0 even with n_eff at its
  // target.
  EXPECT_DOUBLE_EQ(n_eff_gate(4.0, 20, 20, 8.0), 0.5);
  EXPECT_DOUBLE_EQ(n_eff_gate(8.0, 20, 20, 8.0), 1.0);
  EXPECT_DOUBLE_EQ(n_eff_gate(11.0, 50, 20, 8.0), 1.0);
  EXPECT_DOUBLE_EQ(n_eff_gate(8.0, 19, 20, 8.0), 0.0);
  EXPECT_DOUBLE_EQ(n_eff_gate(0.0, 30, 20, 8.0), 0.0);
}

TEST(CoalescingBucket, WidensWithHowLongTheScoreHasStood) {
  const base::Instant now{1'800'003'723, 500'000'000};
  struct Case {
    std::string name;
    std::optional<std::int64_t> stood_secs;
    std::int64_t bucket;
  };
  const std::vector<Case> cases = {
      {"never stood", std::nullopt, 3600},
      {"5h59m", 5 * 3600 + 59 * 60, 3600},
      {"6h exactly", 21600, 21600},
      {"23h59m59s", 86399, 21600},
      {"24h exactly", 86400, 86400},
      {"in the future", -7200, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Instant> earliest;
    // Sharing now's nanoseconds makes the age exactly stood_secs, so the 6 h and 24 h edges are
    // hit precisely. A negative age puts the instant ahead of now and gets the narrowest width.
    if (c.stood_secs) earliest = base::Instant{now.seconds - *c.stood_secs, now.nanos};
    const CoalescingBucket b = coalescing_bucket(earliest, now);
    EXPECT_EQ(b.bucket_secs, c.bucket);
    // Together these four checks allow one start only: the multiple of the width at or before now.
    // For the 3600 s width that is 1800003600.
    EXPECT_EQ(b.start.seconds % c.bucket, 0);
    EXPECT_EQ(b.start.nanos, 0u);
    EXPECT_LE(b.start.seconds, now.seconds);
    EXPECT_GT(b.start.seconds + c.bucket, now.seconds);
    EXPECT_EQ(b.valid_until.seconds, b.start.seconds + 604800);
  }
  // Before the epoch the start floors toward negative infinity.
  EXPECT_EQ(coalescing_bucket(std::nullopt, base::Instant{-1, 0}).start.seconds, -3600);
}

}  // namespace
}  // namespace fenra::server::loops::scoring
