#include "fenra/records/cohort_target.hpp"

#include <gtest/gtest.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {
namespace {

using base::json::parse;

TEST(CohortTarget, ReadsAnyAliasAndRefusesAliasesThatDisagree) {
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"dimension":"a:v1"})")), std::nullopt);
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"family_key_id":"f1"})")), "f1");
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"community_id":"c1","cohort_key_id":"c1"})")), "c1");
  try {
    cohort_target_of_payload(parse(R"({"community_id":"c1","family_key_id":"f1"})"));
    FAIL() << "aliases that disagree were accepted";
  } catch (const CohortTargetError& error) {
    EXPECT_EQ(error.kind(), CohortTargetError::Kind::AliasesDisagree);
    EXPECT_STREQ(error.what(),
                 "cohort target aliases disagree: community_id=c1 but family_key_id=f1 — a row "
                 "names ONE cohort; refusing the split-brain (membership would be proven for one "
                 "id while consumers key on the other; PR #759 review)");
  }
}

TEST(CohortTarget, OwnTargetNeedsNonEmptyText) {
  EXPECT_TRUE(has_own_cohort_target(parse(R"({"community_key_id":"c"})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"({"community_key_id":""})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"({"family_key_id":7})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"([])")));
}

TEST(CohortTarget, ScopeWordsThatNameAGroupNeedTheirTarget) {
  EXPECT_EQ(parse_cohort_scope_with_target("family", "f1"), (PlacedCohortScope{"family", "f1"}));
  EXPECT_EQ(parse_cohort_scope_with_target("federation", "c1"),
            (PlacedCohortScope{"federation", std::nullopt}));
  struct Case {
    const char* scope;
    CohortTargetError::Kind kind;
  };
  for (const Case& c : {Case{"family", CohortTargetError::Kind::TargetRequired},
                        Case{"community", CohortTargetError::Kind::TargetRequired},
                        Case{"affiliations", CohortTargetError::Kind::TargetRequired},
                        Case{"planet", CohortTargetError::Kind::UnknownScope}}) {
    try {
      parse_cohort_scope_with_target(c.scope, std::nullopt);
      ADD_FAILURE() << c.scope;
    } catch (const CohortTargetError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.scope;
    }
  }
}

}  // namespace
}  // namespace fenra::records
