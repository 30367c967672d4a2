/*
 * Checks how a stored community row becomes a ResolvedCommunity and how that value is written as
 * JSON. The resolving tests fill an in-memory LineageDirectory, call a resolver and compare the
 * result, in places also the list of directory reads, so that an extra lookup fails the test. An
 * ordinary community needs its row, roster and policy; the trust-root fixture also needs a signed
 * head and a cached standing, both stored by hold(). Its tests pass the time in as an argument,
 * which makes the cadence limits exact.
 */
#include "fenra/federation/lineage/community_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/standing/standing_fingerprint.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::LineageDirectory;
using ::testing::ElementsAre;

// The four members cover the role cases: the exact text "founder" (a and d), another
// capitalisation (b) and no role (c). An empty policy string is not parsed, so policy_blob stays
// as testing::community left it.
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
  // Unset optional parts are written in two ways: cohort_subkind appears as null, while
  // equivocation and witness_silent_since are left out altogether.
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
  // This is 2^64 - 1, the largest 64-bit unsigned value. It must come out digit for digit, which a
  // detour through a signed integer or a double would spoil.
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
  // Comparing the whole list shows that resolution stops at the first lookup when there is no row.
  EXPECT_EQ(dir.reads, std::vector<std::string>{"lookup_community"});
}

TEST(CommunityResolutionTest, AnOrdinaryCommunityFoldsItsRosterByTheExactFounderRole) {
  LineageDirectory dir;
  dir.communities["club"] = ordinary(R"({"cohort_subkind":"guild","consensus_protocol_entrenched":true})");
  const std::optional<ResolvedCommunity> resolved = resolve_community(dir, "club");
  ASSERT_TRUE(resolved);
  // Roles are compared exactly, so b's "Founder" and c's missing role both land among the members.
  // Each list keeps the roster's order.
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

// A policy member of the wrong JSON type counts as absent and is neither converted nor refused: 7
// gives no subkind, and "true" or 1 leaves entrenched false. Members are judged one by one, so the
// second case keeps its subkind although its flag is unusable.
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
  // A directory that does not support the lookup counts as having no root. A backend failure of
  // the same call is thrown instead, so an outage cannot pass for the absence of a root.
  dir.failing = "lookup_community";
  dir.failure = records::FederationError::unsupported("lookup_community");
  EXPECT_EQ(trust_root_community_root(dir, "club"), std::nullopt);
  dir.failure = records::FederationError::backend("gone");
  EXPECT_THROW((void)trust_root_community_root(dir, "club"), records::FederationError);
}

// ---- A trust-root community ------------------------------------------------------------------

const base::Instant kCosigned = at("2026-03-01T00:00:00Z");

// "fenra-canonical" under the accord family, whose seats f1 and f2 are the community's founders;
// the accord's charter asks for one witness and the cadence `cadence`. The stored signed head
// and the standing it roots to are set by each test.
struct TrustRootCommunity {
  // The cadence is placed unquoted into the JSON, so it must be the digits of a number. As text it
  // reaches the parser without passing through an integer type here.
  explicit TrustRootCommunity(std::string cadence = "3600") {
    const std::string accord(founders::kAccordFamilyKeyId);
    dir.families[accord] = testing::family(accord, "hash-accord", {"f1", "f2"});
    dir.attestations.push_back(testing::attestation(
        "accord", "delegates_to", accord,
        R"({"dimension":"trust:charter:v1","witness_quorum":1,"witness_cadence_secs":)" + cadence +
            "}"));
    for (const char* k : {"f1", "f2", "w1"}) {
      records::KeyRecord key;
      key.key_id = k;
      // Keys starting with w become witnesses, the rest services. f3 gets no record, and a later
      // test relies on that to keep it from standing.
      key.identity_type = k[0] == 'w' ? "witness" : "service";
      key.valid_from = at("2026-01-01T00:00:00Z");
      dir.keys[k] = key;
    }
    row = testing::community("fenra-canonical");
    const base::Instant joined = at("2026-02-01T00:00:00Z");
    row.members = {{"m1", joined, std::string("member")},
                   {"f1", joined, std::string("founder")},
                   {"m2", joined, std::string("Founder")},
                   {"f2", joined, std::string("founder")}};
    dir.communities[row.community_key_id] = row;
  }

  // Stores the signed head of the row and a cached standing `standing` for it.
  void hold(const records::CommunityStanding& standing) {
    records::ServedCommunity served;
    served.community.community = row;
    served.community.authority_key_id = "f1";
    dir.signed_heads = {served};
    // The directory points at this object's own cache, so a fixture has to stay where it was
    // built: a copy would still point at the original's cache.
    dir.cache = &cache;
    // The entry is keyed by a fingerprint computed from the directory as well as the community,
    // which is why the signed head is already in place here.
    cache.insert_standing(standing::standing_fingerprint(dir, served.community),
                          records::StandingCacheEntry{standing, base::Instant{0, 0}, std::nullopt});
  }
  // Adds a co-signature by w1 for the stored row. To count, it must carry that row's digest and
  // founding instant; with the charter's quorum of 1, one call is enough to witness the head.
  void cosign(const base::Instant& signed_at) {
    records::LineageHeadCosign c;
    c.lineage_key_id = row.community_key_id;
    c.head_digest_sha256_hex = founders::community_persist_row_hash(row);
    c.head_asserted_at = "2026-02-01T00:00:00Z";
    c.signed_at = base::format_rfc3339(signed_at);
    c.witness_key_id = "w1";
    dir.cosigns.push_back(c);
  }
  // Returns a separate chain whose one version is the stored row, so a test can alter the verified
  // row without touching the stored one.
  records::SignedCommunity rooted_chain() const {
    records::SignedCommunity chain;
    chain.community = row;
    return chain;
  }

  LineageDirectory dir;
  records::StandingCache cache;
  records::Community row;
};

TEST(CommunityResolutionTest, ATrustRootCommunityThatDoesNotRootResolvesToNone) {
  TrustRootCommunity t;
  // No signed head: the row carries no authority signature.
  EXPECT_EQ(resolve_community_at(t.dir, "fenra-canonical", kCosigned), std::nullopt);
  t.hold(records::community_standing::NotTrustRoot{"non-conformant: x"});
  EXPECT_EQ(resolve_community_at(t.dir, "fenra-canonical", kCosigned), std::nullopt);
  // The standing is settled before the roster is read, so neither refusal costs a roster read.
  EXPECT_EQ(t.dir.count("active_community_members"), 0);
}

TEST(CommunityResolutionTest, ARootedCommunityListsTheFoundersOfItsVerifiedRow) {
  TrustRootCommunity t;
  // The verified chain's row names a third founder, f3, that the active roster (the stored
  // row's) does not hold: it is listed all the same, and f1 and f2 are not listed again among
  // the members. m2's role "Founder" makes no founder.
  records::SignedCommunity verified = t.rooted_chain();
  verified.community.members.push_back({"f3", at("2026-02-01T00:00:00Z"), std::string("founder")});
  verified.community.consensus_protocol = "quorum:1/1";
  t.hold(records::community_standing::Rooted{verified});
  std::optional<ResolvedCommunity> resolved =
      resolve_community_at(t.dir, "fenra-canonical", kCosigned);
  ASSERT_TRUE(resolved);
  EXPECT_THAT(resolved->founders, ElementsAre("f1", "f2", "f3"));
  EXPECT_THAT(resolved->members, ElementsAre("m1", "m2"));
  EXPECT_EQ(resolved->consensus_protocol, "quorum:1/1");
  EXPECT_TRUE(resolved->live) << "f1 and f2 hold accord seats: M + 1 = 2 stand";
  EXPECT_FALSE(resolved->witnessed);
  EXPECT_EQ(resolved->witness_silent_since, std::nullopt) << "no co-signature at all";

  // The same row rooted with a founder that is not eligible still resolves; a protocol whose
  // M + 1 founders do not stand is not live (f3 has no key record).
  verified.community.consensus_protocol = "quorum:2/3";
  TrustRootCommunity u;
  u.hold(records::community_standing::Unrooted{"founder f2 is not eligible now", verified});
  resolved = resolve_community_at(u.dir, "fenra-canonical", kCosigned);
  ASSERT_TRUE(resolved);
  EXPECT_THAT(resolved->founders, ElementsAre("f1", "f2", "f3"));
  // With M = 2 the protocol needs 3 standing founders. Three are listed, but f3 cannot stand,
  // which leaves at most 2.
  EXPECT_FALSE(resolved->live);
}

TEST(CommunityResolutionTest, TheWitnessesFallSilentOnlyStrictlyAfterTheirCadence) {
  // These two instants sit exactly on the 3600-second limit and one nanosecond past it.
  const base::Instant cadence_later{kCosigned.seconds + 3600, kCosigned.nanos};
  const base::Instant a_nanosecond_more{cadence_later.seconds, cadence_later.nanos + 1};
  struct Case {
    const char* name;
    std::string cadence;
    base::Instant now;
    std::optional<base::Instant> silent_since;
  };
  // The last two cases straddle the range of signed 64-bit milliseconds: 9223372036854775 s is
  // 9223372036854775000 ms, just under the limit of 9223372036854775807, and one second more is
  // over it. Neither may report silence, even in the year 9999: the first cadence is far from up,
  // and the second must not wrap round into a short one.
  const std::vector<Case> cases = {
      {"exactly one cadence later", "3600", cadence_later, std::nullopt},
      {"a nanosecond more", "3600", a_nanosecond_more, kCosigned},
      {"a cadence held as milliseconds", "9223372036854775", at("9999-01-01T00:00:00Z"),
       std::nullopt},
      {"a cadence too long for milliseconds", "9223372036854776", at("9999-01-01T00:00:00Z"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    TrustRootCommunity t(c.cadence);
    // Co-signing comes before hold() so that the directory is complete when the fingerprint is
    // taken.
    t.cosign(kCosigned);
    t.hold(records::community_standing::Rooted{t.rooted_chain()});
    const std::optional<ResolvedCommunity> resolved =
        resolve_community_at(t.dir, "fenra-canonical", c.now);
    ASSERT_TRUE(resolved) << c.name;
    EXPECT_TRUE(resolved->witnessed) << c.name;
    EXPECT_EQ(resolved->unwitnessed_tail, 0u) << c.name;
    // The reported instant is that of the last co-signature, not the moment the cadence ran out.
    // Silence does not undo witnessing: the head stays witnessed in that case too.
    EXPECT_EQ(resolved->witness_silent_since, c.silent_since) << c.name;
  }
}

}  // namespace
}  // namespace fenra::federation::lineage
