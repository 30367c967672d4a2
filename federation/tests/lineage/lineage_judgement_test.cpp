/*
 * Checks judge_lineage, which finds the newest held version co-signed by a quorum of independent
 * witnesses, counts the versions after it and looks for a competing head that is witnessed as
 * well. The Lineage fixture builds versions, digests and charter; tests add co-signatures,
 * sometimes change principals or keys, and then call judge(). A conflict found is also written to
 * the directory's hard-case log, so judging can change the directory. A directory that carries no
 * listing or no log is tolerated, while other failures are thrown.
 */
#include "fenra/federation/lineage/lineage_judgement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/lineage/witness_config.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::LineageDirectory;
using ::testing::ElementsAre;

const base::Instant kNow = at("2026-06-01T00:00:00Z");

// A lineage of `n` versions of community "com", version i founded on day i+1 of March by
// founder "f{i}"; witnesses w1..w5 registered, each its own principal.
struct Lineage {
  LineageDirectory dir;
  // These three lists run in parallel, oldest version first, so one index means the same version
  // in each.
  std::vector<records::SignedCommunity> versions;
  std::vector<std::string> digests;
  std::vector<base::Instant> instants;

  // An empty quorum leaves the charter attestation out, which is a different case from a charter
  // that asks for 0.
  explicit Lineage(int n, std::optional<int> quorum = 2) {
    for (int i = 0; i < n; ++i) {
      records::SignedCommunity version;
      version.community = testing::community("com");
      // Versions are 86400 seconds, one day, apart, so version 2 is founded on 3 March.
      version.community.founded_at = base::Instant{at("2026-03-01T00:00:00Z").seconds + 86400 * i, 0};
      version.community.members.push_back(
          {"f" + std::to_string(i), version.community.founded_at, std::string("founder")});
      version.authority_key_id = "f0";
      // The digest is taken after the founding instant and founder are set; taken earlier, it
      // would not match the version that is judged.
      digests.push_back(founders::community_persist_row_hash(version.community));
      instants.push_back(version.community.founded_at);
      versions.push_back(version);
    }
    for (int i = 1; i <= 5; ++i) witness("w" + std::to_string(i));
    if (quorum) {
      dir.attestations.push_back(testing::attestation(
          "accord-charter", "delegates_to", std::string(kAccordFamilyKeyId),
          R"({"dimension":"trust:charter:v1","witness_quorum":)" + std::to_string(*quorum) + "}"));
    }
  }
  void witness(const std::string& key) {
    records::KeyRecord record;
    record.key_id = key;
    // The role is one entry of a comma-separated list, so the cases that reach a quorum also show
    // that "witness" is found inside such a list.
    record.identity_type = "steward, witness";
    record.valid_from = at("2026-01-01T00:00:00Z");
    dir.keys[key] = record;
  }
  // A cosign by `witness` of `digest` asserted at `asserted`, signed at `signed_at`.
  void cosign(const std::string& witness, const std::string& digest, base::Instant asserted,
              std::optional<std::string> prior = std::nullopt,
              std::string signed_at = "2026-04-01T00:00:00Z") {
    records::LineageHeadCosign c;
    c.lineage_key_id = "com";
    c.head_digest_sha256_hex = digest;
    c.head_asserted_at = base::format_rfc3339(asserted);
    c.prior_head_digest_sha256_hex = std::move(prior);
    c.signed_at = std::move(signed_at);
    c.witness_key_id = witness;
    c.signature_classical = "sig";
    dir.cosigns.push_back(c);
  }
  // Co-signs a held version with the digest and instant that belong together. The index must be
  // below the n given to the constructor, as the vectors are not range-checked.
  void cosign_held(const std::string& witness, int index,
                   std::optional<std::string> prior = std::nullopt) {
    cosign(witness, digests[index], instants[index], std::move(prior));
  }
  LineageJudgement judge() { return judge_lineage(dir, versions, kNow); }
};

// Heads of other branches. A sorts before B, which the test with two forks depends on.
const std::string kCompetingA(64, 'a');
const std::string kCompetingB(64, 'b');

TEST(LineageJudgementTest, NothingHeldReadsNothing) {
  LineageDirectory dir;
  EXPECT_EQ(judge_lineage(dir, {}, kNow), LineageJudgement{});
  EXPECT_TRUE(dir.reads.empty());
}

TEST(LineageJudgementTest, WithoutAQuorumNothingIsJudgedButTheLatestCosignIsReported) {
  // A missing charter and a quorum of 0 must give the same answer. The tail stays 0, as there is
  // no judged version to count from.
  for (const std::optional<int> quorum : {std::optional<int>(), std::optional<int>(0)}) {
    Lineage l(2, quorum);
    l.cosign_held("w1", 1);
    l.cosign("w2", l.digests[1], l.instants[1], std::nullopt, "2026-04-03T00:00:00Z");
    const LineageJudgement j = l.judge();
    EXPECT_EQ(j.judged, std::nullopt);
    EXPECT_EQ(j.unwitnessed_tail, 0u);
    EXPECT_EQ(j.latest_cosign_at, at("2026-04-03T00:00:00Z"));
  }
}

TEST(LineageJudgementTest, WitnessesArePrincipalsCountedOnceAndNeverFounders) {
  struct Case {
    const char* name;
    std::function<void(Lineage&)> arrange;
    std::optional<std::size_t> judged;
  };
  const std::vector<Case> cases = {
      {"two independent witnesses",
       [](Lineage& l) {
         l.cosign_held("w1", 1);
         l.cosign_held("w2", 1);
       },
       1},
      {"two keys of one principal",
       [](Lineage& l) {
         // Both keys speak for w1, so two signatures make one witness of the two needed.
         l.dir.principals["w2"] = "w1";
         l.cosign_held("w1", 1);
         l.cosign_held("w2", 1);
       },
       std::nullopt},
      {"a witness acting for a founder of an older version",
       [](Lineage& l) {
         // f0 is added as founder to version 0, while version 1 is the one signed. Founders are
         // thus excluded across the held versions, not just for the version being witnessed.
         l.dir.principals["w2"] = "f0";
         l.cosign_held("w1", 1);
         l.cosign_held("w2", 1);
       },
       std::nullopt},
      {"one witness renewing",
       [](Lineage& l) {
         l.cosign_held("w1", 1);
         l.cosign("w1", l.digests[1], l.instants[1], std::nullopt, "2026-04-02T00:00:00Z");
       },
       std::nullopt},
      {"an asserted instant one nanosecond off",
       [](Lineage& l) {
         // The instant must match to the nanosecond; without w2's signature one witness is left.
         l.cosign_held("w1", 1);
         l.cosign("w2", l.digests[1], base::Instant{l.instants[1].seconds, 1});
       },
       std::nullopt},
      {"a witness key that is no witness",
       [](Lineage& l) {
         // The role is matched with its case, so "Witness" does not make a witness.
         l.dir.keys["w2"].identity_type = "Witness";
         l.cosign_held("w1", 1);
         l.cosign_held("w2", 1);
       },
       std::nullopt},
      {"a witness revoked at the signing instant",
       [](Lineage& l) {
         records::Revocation revocation;
         // This equals the default signing instant of cosign(), which puts the case on the
         // boundary: a revocation effective at the very moment of signing already counts.
         revocation.effective_at = at("2026-04-01T00:00:00Z");
         l.dir.revocations["w2"] = {revocation};
         l.cosign_held("w1", 1);
         l.cosign_held("w2", 1);
       },
       std::nullopt},
      {"only the older version witnessed",
       [](Lineage& l) {
         l.cosign_held("w1", 0);
         l.cosign_held("w2", 0);
       },
       0},
  };
  for (const Case& c : cases) {
    Lineage l(2);
    c.arrange(l);
    const LineageJudgement j = l.judge();
    EXPECT_EQ(j.judged, c.judged) << c.name;
    // With two versions the newest has index 1, so judged 0 leaves a tail of 1 and judged 1 a tail
    // of 0.
    EXPECT_EQ(j.unwitnessed_tail, c.judged ? 1 - *c.judged : 0) << c.name;
  }
}

TEST(LineageJudgementTest, APriorMustLieStrictlyBeforeItsHead) {
  struct Case {
    int prior;  // -1: a digest not held
    bool counts;
  };
  for (const Case c : {Case{2, false}, Case{3, false}, Case{0, true}, Case{-1, true}}) {
    Lineage l(4);
    l.cosign_held("w1", 2);
    // w1 counts in each case, so the result rests on w2. The head is version 2: prior 2 is the
    // head itself and prior 3 comes later, so both are refused, while 0 lies before it. A digest
    // that is not held cannot be placed in the chain and is accepted.
    l.cosign_held("w2", 2, c.prior < 0 ? std::string(64, 'e') : l.digests[c.prior]);
    EXPECT_EQ(l.judge().judged, c.counts ? std::optional<std::size_t>(2) : std::nullopt)
        << "prior " << c.prior;
  }
}

TEST(LineageJudgementTest, TheNewestWitnessedVersionIsTheHead) {
  Lineage l(3);
  // Versions 1 and 2 both reach the quorum; the search must settle on 2, which leaves no tail.
  for (int i : {1, 2}) {
    l.cosign_held("w1", i);
    l.cosign_held("w2", i);
  }
  EXPECT_EQ(l.judge(), (LineageJudgement{2, 0, std::nullopt, at("2026-04-01T00:00:00Z")}));

  Lineage old(3);
  old.cosign_held("w1", 0);
  old.cosign_held("w2", 0);
  EXPECT_EQ(old.judge().judged, 0u);
  EXPECT_EQ(old.judge().unwitnessed_tail, 2u);
}

TEST(LineageJudgementTest, ACompetingHeadThatRejoinsBeforeTheWitnessedHeadIsRecorded) {
  Lineage l(3);
  l.cosign_held("w1", 1);
  l.cosign_held("w2", 1);
  // A: forked off version 0, the one before the witnessed head. B: built on the witnessed head.
  l.cosign("w3", kCompetingA, at("2026-03-20T00:00:00Z"), l.digests[0]);
  l.cosign("w4", kCompetingA, at("2026-03-20T00:00:00Z"), l.digests[0]);
  l.cosign("w3", kCompetingB, at("2026-03-21T00:00:00Z"), l.digests[1]);
  l.cosign("w4", kCompetingB, at("2026-03-21T00:00:00Z"), l.digests[1]);
  // A leaves the chain at version 0 and so conflicts with witnessed version 1. B continues from
  // version 1 itself and contradicts nothing, so one conflict is expected.
  const LineageJudgement j = l.judge();
  EXPECT_EQ(j.judged, 1u);
  EXPECT_EQ(j.unwitnessed_tail, 1u);
  ASSERT_TRUE(j.equivocation);
  EXPECT_EQ(*j.equivocation,
            (LineageEquivocation{l.digests[1], kCompetingA, l.digests[0], {"w1", "w2"}, {"w3", "w4"}}));

  ASSERT_EQ(l.dir.hard_cases.size(), 1u);
  const records::HardCaseEvent& event = l.dir.hard_cases[0];
  // The lesser digest goes first in the id, each cut to 16 characters; sorting the pair makes the
  // id independent of which head is held.
  const std::string low = std::min(l.digests[1], kCompetingA).substr(0, 16);
  const std::string high = std::max(l.digests[1], kCompetingA).substr(0, 16);
  EXPECT_EQ(event.event_id, "lineage_equivocation:com:" + low + ":" + high);
  EXPECT_EQ(event.kind, "lineage_equivocation");
  EXPECT_EQ(event.target_key_id, "com");
  EXPECT_EQ(event.subject_key_id, "com");
  EXPECT_EQ(event.emitted_at, kNow);
  // The evidence is the value form: members in name order, as stored and hashed.
  EXPECT_EQ(base::json::write_compact(event.detail),
            R"({"competing_head_digest":")" + kCompetingA + R"(","competing_witnesses":["w3","w4"],)"
            R"("fork_digest":")" + l.digests[0] + R"(","held_head_digest":")" + l.digests[1] +
                R"(","held_witnesses":["w1","w2"]})");

  // The node on the other branch derives the same id; the second write changes nothing.
  EXPECT_EQ(lineage_equivocation_event_id("com", kCompetingA, l.digests[1]), event.event_id);
  (void)l.judge();
  EXPECT_EQ(l.dir.hard_cases.size(), 1u);
}

TEST(LineageJudgementTest, CompetingHeadsOutsideTheRuleAreNoEquivocation) {
  Lineage l(2);
  l.cosign_held("w1", 1);
  l.cosign_held("w2", 1);
  // One witness only; then a pair whose priors never reach a held version (a cycle among them).
  l.cosign("w3", kCompetingA, at("2026-03-20T00:00:00Z"), l.digests[0]);
  l.cosign("w3", kCompetingB, at("2026-03-20T00:00:00Z"), std::string(64, 'c'));
  l.cosign("w4", kCompetingB, at("2026-03-20T00:00:00Z"), std::string(64, 'c'));
  // kCompetingB and the 'c' digest name each other as prior, so a walk back along the priors must
  // stop by itself instead of going round for ever.
  l.cosign("w3", std::string(64, 'c'), at("2026-03-19T00:00:00Z"), kCompetingB);
  const LineageJudgement j = l.judge();
  EXPECT_EQ(j.judged, 1u);
  EXPECT_EQ(j.equivocation, std::nullopt);
  EXPECT_TRUE(l.dir.hard_cases.empty());
}

TEST(LineageJudgementTest, TwoForksAreRecordedInDigestOrderAndTheGreaterIsReported) {
  Lineage l(3);
  for (const std::string& w : {"w1", "w2"}) l.cosign_held(w, 2);
  // B is co-signed first, so finding A first in the log shows that the order comes from the
  // digests and not from arrival.
  for (const std::string* head : {&kCompetingB, &kCompetingA}) {
    l.cosign("w3", *head, at("2026-03-20T00:00:00Z"), l.digests[1]);
    l.cosign("w4", *head, at("2026-03-20T00:00:00Z"), l.digests[0]);
  }
  const LineageJudgement j = l.judge();
  ASSERT_EQ(l.dir.hard_cases.size(), 2u);
  EXPECT_EQ(l.dir.hard_cases[0].event_id, lineage_equivocation_event_id("com", l.digests[2], kCompetingA));
  EXPECT_EQ(l.dir.hard_cases[1].event_id, lineage_equivocation_event_id("com", l.digests[2], kCompetingB));
  // The log keeps both conflicts, but the judgement has room for one.
  EXPECT_EQ(j.equivocation->competing_head_digest, kCompetingB);
  EXPECT_EQ(j.equivocation->fork_digest, l.digests[0]);  // the lower of the two priors

  // Without a hard-case log the judgement still stands; another failure of the second write
  // is returned and the first event stays.
  l.dir.hard_cases.clear();
  l.dir.carries_hard_cases = false;
  EXPECT_EQ(l.judge().equivocation, j.equivocation);
  l.dir.carries_hard_cases = true;
  l.dir.failing = "record_hard_case";
  // The calls made so far plus one lets the first write of the next judgement through and fails
  // the second.
  l.dir.fail_after = l.dir.count("record_hard_case") + 1;
  EXPECT_THROW((void)l.judge(), records::FederationError);
  EXPECT_EQ(l.dir.hard_cases.size(), 1u);
}

TEST(LineageJudgementTest, ADirectoryWithoutTheCosignListingJudgesNothingAndOtherErrorsFail) {
  Lineage l(2);
  l.cosign_held("w1", 1);
  l.cosign_held("w2", 1);
  l.dir.carries_cosign_listing = false;
  // Equality with the default value means that the latest co-signature time is missing too, unlike
  // the case of a missing quorum.
  EXPECT_EQ(l.judge(), LineageJudgement{});
  l.dir.carries_cosign_listing = true;
  // The listing works again, but a witness key cannot be looked up. Skipping that witness would
  // change the count unnoticed, so the whole judgement fails.
  l.dir.failing = "lookup_public_key";
  EXPECT_THROW((void)l.judge(), records::FederationError);
  // No versions give no conflict. The temporary fixture lives until the end of the full
  // expression, so its dir is valid during the call.
  EXPECT_EQ(find_lineage_equivocation(Lineage(1).dir, {}, kNow), std::nullopt);
}

}  // namespace
}  // namespace fenra::federation::lineage
