/*
 * Checks lineage_head, which reports the held head of a lineage, the head witnessed by a quorum
 * and the latest co-signature, and lineage_head_json, which writes that view. A family has one
 * head, and witnesses are counted for it directly; a community has a chain of versions, and its
 * view also carries the judgement over that chain. The tests put charter, witness keys and
 * co-signatures into an in-memory directory and then ask at the fixed instant kNow.
 */
#include "fenra/federation/lineage/lineage_head.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/federation/founders/community_versions.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::LineageDirectory;

const base::Instant kNow = at("2026-06-01T00:00:00Z");
// The tests expect this digest as the held head of the family that testing::family builds, so a
// co-signature must name it to count for that head.
const std::string kHead(64, 'f');

// Builds a family with members m1 and m2, a charter asking for `quorum` witnesses, and three
// witness keys. No principals are set, so each key speaks for itself until a test maps it to
// another.
LineageDirectory family_root(int quorum) {
  LineageDirectory dir;
  dir.families["fam"] = testing::family("fam", "hash-c", {"m1", "m2"});
  dir.attestations.push_back(testing::attestation(
      "c", "delegates_to", "fam",
      R"({"dimension":"trust:charter:v1","witness_quorum":)" + std::to_string(quorum) + "}"));
  for (const char* w : {"w1", "w2", "w3"}) {
    records::KeyRecord key;
    key.key_id = w;
    key.identity_type = "witness";
    key.valid_from = at("2026-01-01T00:00:00Z");
    dir.keys[w] = key;
  }
  return dir;
}

// The defaults assert the family head's own instant and a signing time four days later, so a plain
// call gives a co-signature that counts. Tests override one of them to make it miss or to move the
// latest time.
void cosign(LineageDirectory& dir, const std::string& witness, const std::string& digest,
            const std::string& asserted = "2026-02-01T00:00:00Z",
            const std::string& signed_at = "2026-02-05T00:00:00Z") {
  records::LineageHeadCosign c;
  c.lineage_key_id = "fam";
  c.head_digest_sha256_hex = digest;
  c.head_asserted_at = asserted;
  c.signed_at = signed_at;
  c.witness_key_id = witness;
  dir.cosigns.push_back(c);
}

TEST(LineageHeadTest, NoLineageIsNone) {
  LineageDirectory dir;
  EXPECT_EQ(lineage_head(dir, "nobody", kNow), std::nullopt);
  EXPECT_EQ(lineage_head_json(std::nullopt), "null");
}

// Each case checks two results with different rules: whether enough independent witnesses signed,
// and when the latest accepted co-signature was signed. A signature can fail to count for the
// first and still set the second.
TEST(LineageHeadTest, AFamilyIsWitnessedByQuorumOfIndependentNonMemberPrincipals) {
  const HeadPair head{kHead, at("2026-02-01T00:00:00Z")};
  struct Case {
    const char* name;
    int quorum;
    std::function<void(LineageDirectory&)> arrange;
    bool witnessed;
    std::optional<base::Instant> latest;
  };
  const std::vector<Case> cases = {
      {"two independent witnesses", 2,
       [](auto& d) {
         cosign(d, "w1", kHead);
         cosign(d, "w2", kHead, "2026-02-01T00:00:00Z", "2026-02-06T00:00:00Z");
       },
       true, at("2026-02-06T00:00:00Z")},
      {"quorum 0 never witnesses", 0,
       [](auto& d) {
         // Two witnesses would satisfy a plain comparison with 0, so quorum 0 has to be treated
         // apart, as no witnessing.
         cosign(d, "w1", kHead);
         cosign(d, "w2", kHead);
       },
       false, at("2026-02-05T00:00:00Z")},
      {"one witness", 2, [](auto& d) { cosign(d, "w1", kHead); }, false,
       at("2026-02-05T00:00:00Z")},
      {"a member's principal counts for the latest cosign only", 2,
       [](auto& d) {
         // w2 now acts for member m2, which leaves one independent witness of the two needed.
         d.principals["w2"] = "m2";
         cosign(d, "w1", kHead);
         cosign(d, "w2", kHead, "2026-02-01T00:00:00Z", "2026-02-09T00:00:00Z");
       },
       false, at("2026-02-09T00:00:00Z")},
      {"two keys of one principal, and a renewal", 2,
       [](auto& d) {
         // The three co-signatures come down to one principal, w1, which is 1 of 2. The renewal on
         // 7 February still moves the latest time.
         d.principals["w2"] = "w1";
         cosign(d, "w1", kHead);
         cosign(d, "w1", kHead, "2026-02-01T00:00:00Z", "2026-02-07T00:00:00Z");
         cosign(d, "w2", kHead);
       },
       false, at("2026-02-07T00:00:00Z")},
      {"a wrong head instant is dropped; another digest only dates", 2,
       [](auto& d) {
         // w2's asserted instant is one second off, so even its signing time of 8 February is
         // ignored. w3 signs another digest and adds no witness, but its 7 February becomes the
         // latest time.
         cosign(d, "w1", kHead);
         cosign(d, "w2", kHead, "2026-02-01T00:00:01Z", "2026-02-08T00:00:00Z");
         cosign(d, "w3", std::string(64, 'e'), "2026-02-01T00:00:00Z", "2026-02-07T00:00:00Z");
       },
       false, at("2026-02-07T00:00:00Z")},
  };
  for (const Case& c : cases) {
    LineageDirectory dir = family_root(c.quorum);
    c.arrange(dir);
    const std::optional<LineageHeadView> view = lineage_head(dir, "fam", kNow);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(view->held_head, head) << c.name;
    EXPECT_EQ(view->witnessed_head, c.witnessed ? std::optional<HeadPair>(head) : std::nullopt)
        << c.name;
    EXPECT_EQ(view->quorum, static_cast<std::uint32_t>(c.quorum)) << c.name;
    EXPECT_EQ(view->community, std::nullopt) << c.name;
    EXPECT_EQ(view->latest_cosign_at, c.latest) << c.name;
  }
}

TEST(LineageHeadTest, AFamilyWithoutTheCosignListingHasNoCosignsAndOtherFailuresFail) {
  LineageDirectory dir = family_root(2);
  cosign(dir, "w1", kHead);
  cosign(dir, "w2", kHead);
  // Two good co-signatures are stored, yet a directory that lacks the listing must give the same
  // view as one without co-signatures. A listing that is there but fails is an error, as the end
  // of the test shows.
  dir.carries_cosign_listing = false;
  const std::optional<LineageHeadView> view = lineage_head(dir, "fam", kNow);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->witnessed_head, std::nullopt);
  EXPECT_EQ(view->latest_cosign_at, std::nullopt);
  EXPECT_EQ(lineage_head_json(view),
            R"({"witnessed_head":null,"held_head":[")" + kHead +
                R"(","2026-02-01T00:00:00Z"],"quorum":2,"community":null,"latest_cosign_at":null})");
  dir.carries_cosign_listing = true;
  dir.failing = "list_lineage_head_cosigns_for";
  EXPECT_THROW((void)lineage_head(dir, "fam", kNow), records::FederationError);
}

TEST(LineageHeadTest, ACommunityReportsTheJudgedVersionAsItsWitnessedHead) {
  LineageDirectory dir;
  dir.attestations.push_back(testing::attestation(
      "accord", "delegates_to", "duduzavo-dizivo", R"({"dimension":"trust:charter:v1","witness_quorum":1})"));
  records::KeyRecord key;
  key.key_id = "w1";
  key.identity_type = "witness";
  key.valid_from = at("2026-01-01T00:00:00Z");
  dir.keys["w1"] = key;

  records::SignedCommunity first;
  first.community = testing::community("com");
  records::SignedCommunity head = first;
  head.community.founded_at = at("2026-02-02T00:00:00Z");
  // The newest version is the outer one and carries the older in its lineage. Versions are
  // numbered from the oldest, so first is 0 and head is 1.
  head.lineage = {first};
  records::ServedCommunity served;
  served.community = head;
  dir.signed_heads = {served};
  const std::string d0 = founders::community_persist_row_hash(first.community);
  const std::string d1 = founders::community_persist_row_hash(head.community);
  records::LineageHeadCosign c;
  c.lineage_key_id = "com";
  // Just the older version is co-signed, so version 0 is witnessed while version 1 is held, and
  // the unwitnessed tail is 1.
  c.head_digest_sha256_hex = d0;
  c.head_asserted_at = "2026-02-01T00:00:00Z";
  c.signed_at = "2026-02-03T00:00:00.5Z";
  c.witness_key_id = "w1";
  dir.cosigns = {c};

  const std::optional<LineageHeadView> view = lineage_head(dir, "com", kNow);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->held_head, (HeadPair{d1, at("2026-02-02T00:00:00Z")}));
  EXPECT_EQ(view->witnessed_head, (HeadPair{d0, at("2026-02-01T00:00:00Z")}));
  EXPECT_EQ(view->quorum, 1u);
  ASSERT_TRUE(view->community);
  EXPECT_EQ(view->community->judged, 0u);
  EXPECT_EQ(view->community->unwitnessed_tail, 1u);
  EXPECT_EQ(view->latest_cosign_at, view->community->latest_cosign_at);
  EXPECT_EQ(lineage_head_json(view),
            R"({"witnessed_head":[")" + d0 + R"(","2026-02-01T00:00:00Z"],"held_head":[")" + d1 +
                R"(","2026-02-02T00:00:00Z"],"quorum":1,"community":{"judged":0,)"
                R"("unwitnessed_tail":1,"equivocation":null,"latest_cosign_at":)"
                R"("2026-02-03T00:00:00.500Z"},"latest_cosign_at":"2026-02-03T00:00:00.500Z"})");
}

TEST(LineageHeadTest, ARosterLagIsWrittenLastAndOnlyWhenPresent) {
  // The view is filled by hand because the writer alone is under test. uncovered_decisions is left
  // empty and must still appear, as [].
  LineageHeadView view;
  view.held_head = HeadPair{"h", at("2026-02-01T00:00:00Z")};
  roster::RosterLag lag;
  lag.head_digest = "h";
  lag.uncovered_keys = {"k1", "k2"};
  lag.since = at("2026-03-01T00:00:00.25Z");
  lag.cadence_secs = 3600;
  view.roster_lag = lag;
  EXPECT_EQ(lineage_head_json(view),
            R"({"witnessed_head":null,"held_head":["h","2026-02-01T00:00:00Z"],"quorum":0,)"
            R"("community":null,"latest_cosign_at":null,"roster_lag":{"token":)"
            R"("lineage_head_lags_roster","head_digest":"h","uncovered_keys":["k1","k2"],)"
            R"("uncovered_decisions":[],"since":"2026-03-01T00:00:00.250Z","cadence_secs":3600}})");
}

}  // namespace
}  // namespace fenra::federation::lineage
