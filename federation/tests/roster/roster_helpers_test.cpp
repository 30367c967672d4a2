// The small computations every roster procedure builds on: node bearing at an instant, a
// community's founders, and the governance view of a community.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/roster/roster_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/roster/roster_types.hpp"

namespace fenra::federation::roster {
namespace {

using test::at;

const base::Instant kT1 = at("2026-02-01T00:00:00Z");
const base::Instant kT2 = at("2026-03-01T00:00:00Z");

TEST(RosterHelpersTest, NodeBearingCoversHalfOpenWindows) {
  InfrastructureFounders founders;
  founders.always.insert("k-always");
  founders.windows["k-window"] = {BearingWindow{kT1, kT2}};
  founders.windows["k-open"] = {BearingWindow{kT2, std::nullopt}};
  // A window list is tried in order; any window that covers the instant decides.
  founders.windows["k-two"] = {BearingWindow{kT2, std::nullopt}, BearingWindow{kT1, kT2}};

  struct Case {
    const char* key;
    base::Instant at;
    bool expected;
  };
  const base::Instant before = at("2026-01-31T23:59:59.999999999Z");
  const base::Instant just_before_end = at("2026-02-28T23:59:59.999999999Z");
  const Case cases[] = {
      {"k-always", earliest_instant(), true},
      {"k-always", at("2999-01-01T00:00:00Z"), true},
      {"k-window", before, false},
      {"k-window", kT1, true},  // the start is inside
      {"k-window", just_before_end, true},
      {"k-window", kT2, false},  // the end is not
      {"k-open", kT2, true},
      {"k-open", at("2999-01-01T00:00:00Z"), true},
      {"k-open", kT1, false},
      {"k-two", kT1, true},
      {"k-two", before, false},
      {"k-none", kT1, false},
      {"k-windo", kT1, false},  // a prefix of a held key is another key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(was_member_at(founders, c.key, c.at), c.expected)
        << c.key << " at " << base::format_rfc3339(c.at);
  }
  // A family's bearing is empty: nobody bears a node.
  for (const char* key : {"k-always", "k-window", ""}) {
    EXPECT_FALSE(was_member_at(no_infrastructure_founders(), key, kT1)) << key;
  }
}

TEST(RosterHelpersTest, CommunityFoundersAreStoredAndWidenedFoundersOnce) {
  records::Community community;
  community.members = {{"k-b", kT1, std::string("founder")},
                       {"k-member", kT1, std::string("member")},
                       {"k-none", kT1, std::nullopt},
                       {"k-case", kT1, std::string("Founder")}};
  const auto widening = [](std::string key, std::optional<std::string> role) {
    records::CommunityMembershipWidening w;
    w.member_key_id = std::move(key);
    w.role = std::move(role);
    w.effective_at = at("2030-01-01T00:00:00Z");  // a future widening counts as well
    return w;
  };
  const std::vector<records::CommunityMembershipWidening> widenings = {
      widening("k-b", "founder"), widening("k-a", "founder"), widening("k-member", "member"),
      widening("k-space", "founder ")};
  EXPECT_EQ(community_founder_keys(community, widenings), (KeySet{"k-a", "k-b"}));
  EXPECT_TRUE(community_founder_keys(records::Community{}, {}).empty());
}

TEST(RosterHelpersTest, CommunityViewReadsTheSubkindOnlyFromAnObjectsStringMember) {
  struct Case {
    std::optional<const char*> blob;
    std::optional<std::string> subkind;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"cohort_subkind":"infrastructure"})", "infrastructure"},
      {R"({"cohort_subkind":7})", std::nullopt},
      {R"({"other":"infrastructure"})", std::nullopt},
      {R"("cohort_subkind")", std::nullopt},  // a string blob is still the policy
      {R"([{"cohort_subkind":"x"}])", std::nullopt},
      {"null", std::nullopt},
  };
  InfrastructureFounders founders;
  founders.always.insert("k-node");
  for (const Case& c : cases) {
    records::Community community;
    community.consensus_protocol = "reverse_quorum";
    if (c.blob) community.policy_blob = base::json::parse(*c.blob);
    const RosterPolicy view = community_policy(community, founders);
    const std::string label = c.blob ? *c.blob : "(no blob)";
    EXPECT_EQ(view.consensus_protocol, "reverse_quorum") << label;
    EXPECT_EQ(view.infrastructure_founders, &founders) << label;
    EXPECT_EQ(view.cohort_subkind, c.subkind) << label;
    if (c.blob) {
      ASSERT_NE(view.policy_blob, nullptr) << label;
      EXPECT_EQ(*view.policy_blob, *community.policy_blob) << label;
    } else {
      EXPECT_EQ(view.policy_blob, nullptr);
    }
  }
  // A family's view has no blob, no subkind and the empty bearing.
  records::Family family;
  family.consensus_protocol = "unanimous";
  const RosterPolicy family_view = family_policy(family);
  EXPECT_EQ(family_view.consensus_protocol, "unanimous");
  EXPECT_EQ(family_view.policy_blob, nullptr);
  EXPECT_FALSE(family_view.cohort_subkind);
  EXPECT_EQ(family_view.infrastructure_founders, &no_infrastructure_founders());
}

}  // namespace
}  // namespace fenra::federation::roster
