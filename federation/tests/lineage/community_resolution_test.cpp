#include "fenra/federation/lineage/community_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::LineageDirectory;
using ::testing::ElementsAre;

records::Community ordinary(const std::string& policy) {
  records::Community c = testing::community("club");
  c.consensus_protocol = "majority";
  if (!policy.empty()) c.policy_blob = base::json::parse(policy);
  const base::Instant joined = at("2026-02-01T00:00:00Z");
  c.members = {{"a", joined, std::string("founder")},
               {"b", joined, std::string("Founder")},
               {"c", joined, std::nullopt},
               {"d", joined, std::string("founder")}};
  return c;
}

TEST(CommunityResolutionTest, AnIdWithoutARowResolvesToNone) {
  LineageDirectory dir;
  EXPECT_EQ(resolve_community(dir, "nobody"), std::nullopt);
  EXPECT_EQ(dir.reads, std::vector<std::string>{"lookup_community"});
}

TEST(CommunityResolutionTest, AnOrdinaryCommunityFoldsItsRosterByTheExactFounderRole) {
  LineageDirectory dir;
  dir.communities["club"] = ordinary(R"({"cohort_subkind":"guild","consensus_protocol_entrenched":true})");
  const std::optional<ResolvedCommunity> resolved = resolve_community(dir, "club");
  ASSERT_TRUE(resolved);
  EXPECT_THAT(resolved->founders, ElementsAre("a", "d"));
  EXPECT_THAT(resolved->members, ElementsAre("b", "c"));
  EXPECT_EQ(base::json::write_compact(resolved_community_value(*resolved)),
            R"({"community_key_id":"club","founders":["a","d"],"members":["b","c"],)"
            R"("cohort_subkind":"guild","consensus_protocol":"majority",)"
            R"("consensus_protocol_entrenched":true,"live":true,"witnessed":false,)"
            R"("unwitnessed_tail":0})");
  // No standing, lineage or witness settings are read for an ordinary community.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"lookup_community", "active_community_members"}));
}

TEST(CommunityResolutionTest, PolicyMembersAreReadOnlyInTheirOwnTypes) {
  struct Case {
    const char* policy;
    std::optional<std::string> subkind;
    bool entrenched;
  };
  const std::vector<Case> cases = {
      {R"({"cohort_subkind":7,"consensus_protocol_entrenched":"true"})", std::nullopt, false},
      {R"({"cohort_subkind":"infrastructure","consensus_protocol_entrenched":1})",
       "infrastructure", false},
      // Not an infrastructure community: the payload is no object holding the constraint.
      {R"({"cohort_subkind_payload":"infrastructure_constraint"})", std::nullopt, false},
      {R"(["cohort_subkind"])", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    LineageDirectory dir;
    dir.communities["club"] = ordinary(c.policy);
    const std::optional<ResolvedCommunity> resolved = resolve_community(dir, "club");
    ASSERT_TRUE(resolved) << c.policy;
    EXPECT_EQ(resolved->cohort_subkind, c.subkind) << c.policy;
    EXPECT_EQ(resolved->consensus_protocol_entrenched, c.entrenched) << c.policy;
    EXPECT_TRUE(resolved->live) << c.policy;
  }
}

TEST(CommunityResolutionTest, TheRootOfATrustRootCommunityIsNoneWhereNothingRoots) {
  LineageDirectory dir;
  dir.communities["club"] = ordinary("");
  EXPECT_EQ(trust_root_community_root(dir, "club"), std::nullopt);
  EXPECT_EQ(trust_root_community_root(dir, "nobody"), std::nullopt);
  dir.failing = "lookup_community";
  dir.failure = records::FederationError::unsupported("lookup_community");
  EXPECT_EQ(trust_root_community_root(dir, "club"), std::nullopt);
  dir.failure = records::FederationError::backend("gone");
  EXPECT_THROW((void)trust_root_community_root(dir, "club"), records::FederationError);
}

}  // namespace
}  // namespace fenra::federation::lineage
