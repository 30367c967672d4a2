// Two roster judgements on every backend, each a table of cases: the founder check a community
// roster-plane change passes (an infrastructure community under quorum:M/N never gains or loses
// a founder by a single change), and the verdict a replicated family membership change meets
// against the family this node holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/standing/family_roster_row.hpp"
#include "fenra/federation/standing/founder_roster_change.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_membership_rows.hpp"

namespace fenra::store::test {
namespace {

using ::testing::HasSubstr;

// Adds no state or setup of its own, so each test below first writes the keys and groups it needs.
// The judgements answer by throwing or returning; the tests turn that into a string, with "" for
// acceptance, so a table row can be compared by plain equality.
template <typename Store>
class RosterVerdicts : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(RosterVerdicts, AllBackends);

// Protocol and blob are the inputs the cases vary; the id and roster stay fixed. The N of
// "quorum:2/3" equals the three members whose role is exactly "founder"; "cap" with "Founder" is
// there to show that the role is compared case-sensitively.
records::Community infrastructure(std::string protocol, std::string blob) {
  records::Community c;
  c.community_key_id = "infra";
  c.community_name = "the infra";
  const base::Instant joined = at("2026-01-01T00:00:00Z");
  c.members = {{"f1", joined, "founder"},
               {"f2", joined, "founder"},
               {"f3", joined, "founder"},
               {"m", joined, "member"},
               {"cap", joined, "Founder"}};
  c.founded_at = joined;
  c.consensus_protocol = std::move(protocol);
  // The blob is JSON text, so the case passing "infrastructure" with its quotes parses to a JSON
  // string, not an object.
  c.policy_blob = base::json::parse(blob);
  return c;
}

// The refusal text of the check, or "" when it accepts.
std::string founder_verdict(const federation::FederationDirectory& dir,
                            const records::Community& community, const char* key,
                            std::optional<std::string> role, bool removal, bool self_signed) {
  try {
    federation::standing::check_founder_roster_change(
        dir, community, key, role, at("2026-02-01T00:00:00Z"), removal, self_signed);
    return "";
  } catch (const records::FederationError& e) {
    // Checked here so that the table need compare only texts. A failed expectation does not stop
    // the function, and an exception of another type escapes and fails the test.
    EXPECT_EQ(e.kind_token(), "federation_community_consensus_protocol_violation");
    return e.what();
  }
}

TYPED_TEST(RosterVerdicts, ASingleRosterChangeNeverMovesAFounderOfAQuorumInfrastructure) {
  constexpr const char* kInfra = R"({"cohort_subkind":"infrastructure"})";
  const std::string refusal =
      "hard_case:community_consensus_protocol_violation:infra (quorum_n_not_founder_count): ";
  // text("x", "adds", "quorum:2/3") yields the refusal prefix, then "x: this roster change adds a
  // founder, which would leave the declared quorum:2/3 stale" and the closing advice. The prefix
  // names "infra", so it fits refusals for that community id alone.
  const auto text = [&](const char* key, const char* verb, const char* protocol) {
    return refusal + key + ": this roster change " + verb +
           " a founder, which would leave the declared " + protocol +
           " stale \u2014 the founder set changes by a supersede that re-declares N";
  };
  struct Case {
    const char* what;
    records::Community community;
    const char* key;
    std::optional<std::string> role;
    bool removal;
    bool self_signed;
    std::string expected;
  };
  const records::Community quorum = infrastructure("quorum:2/3", kInfra);
  records::Community canonical = quorum;
  // Differs from `quorum` in its id alone, so the acceptance expected for it below can come from
  // nothing else.
  canonical.community_key_id = "fenra-canonical";
  // The roster is read by key: the store holds the community (its policy is the value's).
  seed(this->store_, quorum);
  seed(this->store_, canonical);
  // Whether a founder moves depends on the stored role against the new one: "x" is absent and
  // becomes a founder (adds), "f1" goes from founder to member (removes), "f1" listed again as
  // founder changes nothing. The communities built inside the table are not seeded; they share the
  // id "infra", so the stored roster serves them too.
  const std::vector<Case> cases = {
      {"a new founder", quorum, "x", "founder", false, false, text("x", "adds", "quorum:2/3")},
      {"a founder demoted", quorum, "f1", "member", false, false,
       text("f1", "removes", "quorum:2/3")},
      {"a founder re-listed without a role", quorum, "f2", std::nullopt, false, false,
       text("f2", "removes", "quorum:2/3")},
      {"a plain member", quorum, "y", "member", false, false, ""},
      {"a founder stays a founder", quorum, "f1", "founder", false, false, ""},
      {"a founder removed by another", quorum, "f3", std::nullopt, true, false,
       text("f3", "removes", "quorum:2/3")},
      {"a founder leaving by its own hand", quorum, "f3", std::nullopt, true, true, ""},
      {"a member removed", quorum, "m", std::nullopt, true, false, ""},
      {"a capitalised role is no founder", quorum, "cap", "member", false, false, ""},
      {"not infrastructure", infrastructure("quorum:2/3", "{}"), "x", "founder", false, false, ""},
      {"a blob that is no object", infrastructure("quorum:2/3", R"("infrastructure")"), "x",
       "founder", false, false, ""},
      {"majority", infrastructure("majority", kInfra), "f1", std::nullopt, true, false, ""},
      {"quorum:1/3 is no quorum form", infrastructure("quorum:1/3", kInfra), "x", "founder",
       false, false, ""},
      {"the canonical community", canonical, "x", "founder", false, false, ""},
      {"an infrastructure constraint, even null",
       infrastructure("quorum:2/3", R"({"cohort_subkind":"infrastructure",
           "cohort_subkind_payload":{"infrastructure_constraint":null}})"),
       "x", "founder", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(founder_verdict(this->dir(), c.community, c.key, c.role, c.removal, c.self_signed),
              c.expected)
        << c.what;
  }
}

TYPED_TEST(RosterVerdicts, AReplicatedFamilyChangeMeetsTheFamilyThisNodeHolds) {
  const auto& dir = this->dir();
  for (const char* key : {"alice", "bob", "carol"}) put(dir, admissible(key));
  // Carol has a key but no place in the family, which makes her the outsider of the last case.
  records::Family held = family("fam", {member("alice", "founder"), member("bob")});
  // Under this protocol alice, the one founder, can authorise a removal with her signature alone.
  held.consensus_protocol = "founder_only";
  dir.put_family_local(held);
  records::Family gone = family("gone", {member("alice", "founder")});
  // Far later than the 2026 change judged below, yet the change is refused: a dissolution that is
  // set counts even before its instant. That case is signed by the founder, so the refusal cannot
  // stem from a lack of authority.
  gone.dissolved_at = at("2999-03-01T12:00:00Z");
  dir.put_family_local(gone);

  const records::RosterMember bob{"bob", at("2026-03-01T00:00:00Z"), std::nullopt};
  const base::Instant when = at("2026-03-01T00:00:00Z");
  struct Case {
    const char* what;
    const char* family_key;
    federation::roster::KeySet signers;
    const char* kind;  // "" passes
  };
  const std::vector<Case> cases = {
      {"a family this node does not hold", "unknown", {"carol"}, ""},
      {"a dissolution still ahead", "gone", {"alice"}, "federation_group_dissolved"},
      {"removed by the founder", "fam", {"alice"}, ""},
      {"removed by an outsider", "fam", {"carol"}, "federation_roster_authority_unauthorized"},
  };
  for (const Case& c : cases) {
    // Judged twice: nothing is kept between calls.
    for (int round = 0; round < 2; ++round) {
      // Declared inside the round so that a kind caught in the first cannot pass for the result of
      // the second.
      std::string kind;
      try {
        federation::standing::replicated_roster_verdict(dir, c.family_key, bob, c.signers, when,
                                                        true);
      } catch (const records::FederationError& e) {
        kind = e.kind_token();
        if (kind == "federation_group_dissolved") {
          EXPECT_THAT(e.what(), HasSubstr("family \"gone\" was dissolved at 2999-03-01 12:00:00 "
                                          "UTC"));
        }
      }
      EXPECT_EQ(kind, c.kind) << c.what;
    }
  }
}

// The community "com" of the signed membership rows, made an infrastructure community under
// quorum:2/3 with alice its founder, held as each store holds it.
constexpr const char* kInfraBlob = R"({"cohort_subkind":"infrastructure"})";
// Takes the community by value because the blob is set on the copy before it is seeded.
inline void seed_infrastructure(MemoryStore& store, records::Community c) {
  c.policy_blob = base::json::parse(kInfraBlob);
  seed(store, c);
}
// The row must be seeded first: an UPDATE that matches no row succeeds silently and would leave
// the policy unset.
inline void seed_infrastructure(SqliteStore& store, const records::Community& c) {
  seed(store, c);
  store.backend->run_writer_task([&](sqlite::Connection& connection) {
    sqlite::Statement statement = connection.prepare(
        "UPDATE federation_communities SET policy_blob = ?1 WHERE community_key_id = ?2");
    statement.bind(1, std::string(kInfraBlob)).bind(2, c.community_key_id);
    // Binding alone changes nothing; the step executes the UPDATE.
    statement.step();
  });
}
inline void seed_infrastructure(PostgresStore& store, const records::Community& c) {
  seed(store, c);
  // The blob is sent as a text parameter, and the cast makes it the jsonb value the column takes.
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_communities SET policy_blob = $1::jsonb WHERE "
      "community_key_id = $2",
      {std::string(kInfraBlob), c.community_key_id});
}

TYPED_TEST(RosterVerdicts, TheStoresWriteNoRosterRowThatMovesAFounder) {
  const MembershipSigners signers;
  for (const records::KeyRecord& key : signers.key_records()) put(this->dir(), key);
  records::Community community = membership_community();
  // Set before seeding, since the seed is what carries the protocol into the store.
  community.consensus_protocol = "quorum:2/3";
  seed_infrastructure(this->store_, community);

  // carol widened in as a founder, bob (a plain member) removed: both signed by alice.
  SignedMembershipRows rows = signed_membership_rows(signers);
  // A reference into `rows`, so changing the role alters the row itself and leaves its earlier
  // signature covering the old content. The row is therefore signed again after the edit, over the
  // value built from the changed widening.
  auto& widening = rows.community_widening.community_membership_widening;
  widening.role = "founder";
  rows.community_widening =
      signed_over(rows.community_widening, codecs::community_membership_widening_value(widening),
                  signers.alice);
  const records::FederationError refused =
      refusal_of([&] { this->dir().put_community_membership_widening(rows.community_widening); });
  EXPECT_EQ(refused.kind_token(), "federation_community_consensus_protocol_violation");
  EXPECT_THAT(refused.what(), HasSubstr("carol: this roster change adds a founder"));
  // A refused write must leave no row behind.
  EXPECT_TRUE(this->dir().list_community_membership_widenings_for("com").empty());

  // Removing the founder alice on bob's word is refused; removing bob is not.
  auto& revocation = rows.community_revocation.community_membership_revocation;
  revocation.removed_identity_key_id = "alice";
  // Bob signs, not alice: a founder leaving by its own hand is accepted, so her own signature
  // would not bring about this refusal.
  rows.community_revocation =
      signed_over(rows.community_revocation,
                  codecs::community_membership_revocation_value(revocation), signers.bob);
  EXPECT_THAT(refusal_of([&] {
                this->dir().put_community_membership_revocation(rows.community_revocation);
              }).what(),
              HasSubstr("alice: this roster change removes a founder"));
  // The same row is turned back to bob's removal and signed again, this time by the founder.
  revocation.removed_identity_key_id = "bob";
  rows.community_revocation =
      signed_over(rows.community_revocation,
                  codecs::community_membership_revocation_value(revocation), signers.alice);
  this->dir().put_community_membership_revocation(rows.community_revocation);
  // A count of one also shows that the refused removal of alice was not stored.
  EXPECT_EQ(this->dir().list_community_membership_revocations_for("com").size(), 1u);
}

}  // namespace
}  // namespace fenra::store::test
