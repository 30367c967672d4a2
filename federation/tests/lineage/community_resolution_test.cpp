#include "fenra/federation/lineage/community_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/base/json/reader.hpp"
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

TEST(CommunityResolutionTest, TheJsonFormWritesEveryMemberInItsOrder) {
  ResolvedCommunity bare;
  bare.community_key_id = R"(a"b\c)";
  bare.consensus_protocol = "quorum:2/3";
  const std::string bare_text = base::json::write_compact(resolved_community_value(bare));
  EXPECT_EQ(bare_text,
            R"({"community_key_id":"a\"b\\c","founders":[],"members":[],"cohort_subkind":null,)"
            R"("consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
            R"("live":true,"witnessed":false,"unwitnessed_tail":0})");
  EXPECT_EQ(base::json::parse(bare_text).find("community_key_id")->as_string(), R"(a"b\c)");

  ResolvedCommunity full = bare;
  full.community_key_id = "tr";
  full.founders = {"f1", "f2"};
  full.members = {"m1"};
  full.cohort_subkind = "infrastructure";
  full.consensus_protocol_entrenched = true;
  full.live = false;
  full.witnessed = true;
  full.unwitnessed_tail = 18446744073709551615ULL;
  full.equivocation = LineageEquivocation{"h1", "h2", "fk", {"w1"}, {}};
  full.witness_silent_since = at("2026-03-01T10:00:00.5Z");
  EXPECT_EQ(base::json::write_compact(resolved_community_value(full)),
            R"({"community_key_id":"tr","founders":["f1","f2"],"members":["m1"],)"
            R"("cohort_subkind":"infrastructure","consensus_protocol":"quorum:2/3",)"
            R"("consensus_protocol_entrenched":true,"live":false,"witnessed":true,)"
            R"("unwitnessed_tail":18446744073709551615,"equivocation":{"held_head_digest":"h1",)"
            R"("competing_head_digest":"h2","fork_digest":"fk","held_witnesses":["w1"],)"
            R"("competing_witnesses":[]},"witness_silent_since":"2026-03-01T10:00:00.500Z"})");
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
