/*
 * Checks how a payload or a scope word is tied to the one group it is meant for. A payload can
 * name its target through one of several alias members, or through a content reference that pairs
 * a digest with a community key, either as a member value or inside an array member. Scope words
 * are paired with a separately given target. Conflicting aliases, a missing target and an unknown
 * scope are thrown as CohortTargetError with a kind, while a malformed content reference simply
 * yields no key.
 */
#include "fenra/records/cohort_target.hpp"

#include <gtest/gtest.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {
namespace {

using base::json::parse;

// Several aliases may stand together as long as they hold the same id: c1 twice reads as c1, while
// c1 beside f1 throws. A payload without an alias is not an error and gives nullopt.
TEST(CohortTarget, ReadsAnyAliasAndRefusesAliasesThatDisagree) {
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"dimension":"a:v1"})")), std::nullopt);
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"family_key_id":"f1"})")), "f1");
  EXPECT_EQ(cohort_target_of_payload(parse(R"({"community_id":"c1","cohort_key_id":"c1"})")), "c1");
  try {
    cohort_target_of_payload(parse(R"({"community_id":"c1","family_key_id":"f1"})"));
    // FAIL leaves the test at once, so it is reached only when the call above returned instead of
    // throwing.
    FAIL() << "aliases that disagree were accepted";
  } catch (const CohortTargetError& error) {
    EXPECT_EQ(error.kind(), CohortTargetError::Kind::AliasesDisagree);
    EXPECT_STREQ(error.what(),
                 "cohort target aliases disagree: community_id=c1 but family_key_id=f1 — a row "
                 "names ONE cohort; refusing the split-brain (membership would be proven for one "
                 "id while consumers key on the other; PR #759 review)");
  }
}

// An empty string, a number and a payload that is not an object all count as having no target;
// none of them throws.
TEST(CohortTarget, OwnTargetNeedsNonEmptyText) {
  EXPECT_TRUE(has_own_cohort_target(parse(R"({"community_key_id":"c"})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"({"community_key_id":""})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"({"family_key_id":7})")));
  EXPECT_FALSE(has_own_cohort_target(parse(R"([])")));
}

TEST(CohortTarget, AContentReferenceNamesItsCommunityAndPlacesThePayload) {
  const std::string digest(64, 'a');
  // Both arguments are raw JSON, so the caller adds the quotes; that is how a row can pass the
  // number 7 as the key. The extra member x shows that a reference may carry other members.
  const auto ref = [&](std::string sha, std::string key) {
    return R"({"content_sha256":)" + sha + R"(,"community_key_id":)" + key + R"(,"x":1})";
  };
  // A digest is exactly 64 hex digits in either case. The "0x" row has 2 + 62 = 64 characters and
  // the "g" row 63 + 1 = 64, so these two are refused for a character and not for their length.
  const struct {
    const char* name;
    std::string value;
    std::optional<std::string_view> key;
  } cases[] = {
      {"lower-case digest", ref("\"" + digest + "\"", "\"c-1\""), "c-1"},
      {"upper-case digest", ref("\"" + std::string(64, 'F') + "\"", "\"c-1\""), "c-1"},
      {"63 digits", ref("\"" + std::string(63, 'a') + "\"", "\"c-1\""), std::nullopt},
      {"65 digits", ref("\"" + std::string(65, 'a') + "\"", "\"c-1\""), std::nullopt},
      {"0x in front", ref("\"0x" + std::string(62, 'a') + "\"", "\"c-1\""), std::nullopt},
      {"a letter past f", ref("\"" + std::string(63, 'a') + "g\"", "\"c-1\""), std::nullopt},
      {"empty key", ref("\"" + digest + "\"", "\"\""), std::nullopt},
      {"numeric key", ref("\"" + digest + "\"", "7"), std::nullopt},
      {"an array", "[1]", std::nullopt},
      {"a string", "\"c-1\"", std::nullopt},
      {"a number", "7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(community_content_key(parse(c.value)), c.key) << c.name;
  }
  // The reference counts as a direct member value or as an element of an array member, so stepping
  // into that array does not use up the one level. An alias on the payload itself is enough
  // without a reference.
  const std::string good = ref("\"" + digest + "\"", "\"c-9\"");
  EXPECT_TRUE(payload_names_cohort_target(parse(R"({"body":)" + good + "}")));
  EXPECT_TRUE(payload_names_cohort_target(parse(R"({"parts":[1,)" + good + "]}")));
  EXPECT_TRUE(payload_names_cohort_target(parse(R"({"cohort_key_id":"k"})")));
  // One level deep only, and only inside an object payload.
  EXPECT_FALSE(payload_names_cohort_target(parse(R"({"parts":[[)" + good + "]]}")));
  EXPECT_FALSE(payload_names_cohort_target(parse(R"({"a":{"b":)" + good + "}}")));
  EXPECT_FALSE(payload_names_cohort_target(parse("[" + good + "]")));
}

TEST(CohortTarget, ScopeWordsThatNameAGroupNeedTheirTarget) {
  EXPECT_EQ(parse_cohort_scope_with_target("family", "f1"), (PlacedCohortScope{"family", "f1"}));
  // A target given with federation is dropped, not refused: c1 does not appear in the result.
  EXPECT_EQ(parse_cohort_scope_with_target("federation", "c1"),
            (PlacedCohortScope{"federation", std::nullopt}));
  struct Case {
    const char* scope;
    CohortTargetError::Kind kind;
  };
  // No target is passed in any row. For "planet" the unknown word is what gets reported, not the
  // missing target.
  for (const Case& c : {Case{"family", CohortTargetError::Kind::TargetRequired},
                        Case{"community", CohortTargetError::Kind::TargetRequired},
                        Case{"affiliations", CohortTargetError::Kind::TargetRequired},
                        Case{"planet", CohortTargetError::Kind::UnknownScope}}) {
    try {
      parse_cohort_scope_with_target(c.scope, std::nullopt);
      // ADD_FAILURE lets the loop go on to the remaining scopes, where FAIL would end the test.
      ADD_FAILURE() << c.scope;
    } catch (const CohortTargetError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.scope;
    }
  }
}

}  // namespace
}  // namespace fenra::records
