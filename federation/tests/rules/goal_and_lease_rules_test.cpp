// The goal text's canonical form and the lease's instants: the stored lease text has one width,
// so SQL's text comparison is time comparison, and the cutoff is exactly now minus the window.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/rules/goals.hpp"
#include "fenra/federation/rules/shared_instance_lease.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

TEST(GoalRules, CanonicalTextHasSingleBlanksBetweenWordsAndNoneAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  for (const Case& c : {Case{"  keep\tthe  mesh\nwhole ", "keep the mesh whole"},
                        Case{"\r\f\n\t ", ""},
                        Case{"one", "one"},
                        Case{"caf\xc3\xa9\xc2\xa0" "bar  x", "caf\xc3\xa9\xc2\xa0" "bar x"}}) {
    EXPECT_EQ(canonicalize_goal_text(c.text), c.canonical) << c.text;
  }
}

// A stored deliberation reads as none when the column is NULL, empty or the JSON null (a JSONB
// null read as text), as the reference otherwise; anything else is refused under the label.
TEST(GoalRules, StoredDeliberationReadsNoneFromNullAndRefusesOtherShapes) {
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("null"), std::optional<std::string>(" null ")}) {
    EXPECT_EQ(stored_deliberation_ref(none, "get_goal: ", kPostgresGoalRowTexts), std::nullopt)
        << none.value_or("(NULL)");
  }
  const auto ref = stored_deliberation_ref(
      std::string(R"({"artifact_id":"a-1","artifact_type":"accord"})"), "get_goal: ");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->artifact_type, "accord");
  EXPECT_EQ(ref->artifact_id, "a-1");
  for (const std::string bad : {"[]", "1", R"({"artifact_type":"accord"})", "{", "nul"}) {
    try {
      (void)stored_deliberation_ref(bad, "get_goal: ", kPostgresGoalRowTexts);
      ADD_FAILURE() << bad;
    } catch (const records::FederationError& e) {
      EXPECT_TRUE(std::string_view(e.what()).find("get_goal: deliberation_ref decode: ") !=
                  std::string_view::npos)
          << e.what();
    }
  }
}

TEST(LeaseRules, StoredInstantsHaveOneWidthSoTextOrderIsTimeOrder) {
  const std::vector<base::Instant> ascending = {
      base::parse_rfc3339("1999-12-31T23:59:59.999999Z"),
      base::parse_rfc3339("2026-03-01T08:15:00Z"),
      base::parse_rfc3339("2026-03-01T08:15:00.000001Z"),
      base::parse_rfc3339("2026-03-01T08:15:00.25Z"),
      base::parse_rfc3339("2026-03-01T08:15:01Z"),
  };
  EXPECT_EQ(lease_instant_text(ascending[3]), "2026-03-01T08:15:00.250000Z");
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    const std::string before = lease_instant_text(ascending[i - 1]);
    const std::string after = lease_instant_text(ascending[i]);
    EXPECT_EQ(before.size(), after.size());
    EXPECT_LT(before, after);
  }
}

TEST(LeaseRules, TheCutoffIsNowMinusTheWindowAndAWindowBeforeYearOneIsRefused) {
  const base::Instant now = base::parse_rfc3339("2026-03-01T08:15:00.5Z");
  struct Case {
    std::optional<records::Duration> window;
    std::string_view cutoff;
  };
  for (const Case& c : {
           Case{std::nullopt, "2026-03-01T08:14:30.500000Z"},
           Case{records::Duration{0, 0}, "2026-03-01T08:15:00.500000Z"},
           Case{records::Duration{1, 600000000}, "2026-03-01T08:14:58.900000Z"},
           // Beyond a signed 64-bit count of milliseconds: the default window.
           Case{records::Duration{9223372036854775, 808000000}, "2026-03-01T08:14:30.500000Z"},
       }) {
    EXPECT_EQ(lease_instant_text(lease_cutoff(now, c.window)), c.cutoff) << c.cutoff;
  }
  try {
    (void)lease_cutoff(now, records::Duration{9223372036854775, 807000000});
    FAIL() << "a cutoff before year one";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
  }
  EXPECT_EQ(lease_now().nanos % 1000, 0u);
}

}  // namespace
}  // namespace fenra::federation::rules
