/*
 * Checks how roster events get their signers, the founders who signed through a delegate, and the
 * mark that a revocation was reversed. The fixture's run() feeds prepared events and signer rows
 * to roster_event_authority, while the last two tests let the family and community functions build
 * both from directory rows. The scripted governance answers steward and fold questions and records
 * them, so a test can also check what was not asked. Set signers_ and governance_ before run();
 * the recordings add up over several runs.
 */
#include "fenra/federation/roster/roster_event_authority.hpp"

#include <gtest/gtest.h>

#include "federation/tests/roster/roster_test_support.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using records::RosteredCohort;
using test::at;
using test::member;

const base::Instant kT1 = at("2026-02-01T00:00:00Z");
const base::Instant kT2 = at("2026-03-01T00:00:00Z");

// A revocation has no role, a widening has the role "member". The instant serves as both the join
// time and the effective time, and the hash becomes the action id when the event goes to a fold.
RosterEvent event(std::string key, base::Instant when, bool widening, std::string hash = "") {
  return {
      member(std::move(key), widening ? std::optional<std::string>("member") : std::nullopt, when),
      std::move(hash), when, widening};
}

// A row without an authority counts as unsigned: its event gets no signers, and a revocation is
// not folded.
records::RosterSigner signer_row(std::string key, base::Instant when,
                                 std::optional<std::string> authority,
                                 std::vector<std::string> cosigners = {}) {
  return {std::move(key), when, std::move(authority), std::move(cosigners)};
}

// The roster starts with founders f1 and f2 and with m. A test that needs another member has to
// bring it in through a widening event.
class RosterEventAuthorityTest : public ::testing::Test {
 protected:
  // The founders argument also picks the cohort: a set, even an empty one, means a community, and
  // nullopt means a family.
  std::vector<RosterEventAuthority> run(std::vector<RosterEvent> events,
                                        const std::optional<KeySet>& founders,
                                        std::string_view protocol = "majority") {
    policy_.consensus_protocol = protocol;
    return roster_event_authority(
        std::move(events), dir_, "g", roster_, policy_, signers_, founders,
        founders ? RosteredCohort::community : RosteredCohort::family, governance_);
  }

  test::MapDirectory dir_;
  test::ScriptedGovernance governance_;
  std::vector<records::RosterMember> roster_ = {member("f1", "founder"), member("f2", "founder"),
                                                member("m")};
  RosterPolicy policy_;
  records::RosterSigners signers_;
};

// For the widening of m the first row gives k2 plus its cosigners k1 and k2, so the set is {k1,
// k2} and the row signed by "other" is ignored. The revocation of m at the same instant reads the
// other list and gets r1. The row for y is one nanosecond off and does not match.
TEST_F(RosterEventAuthorityTest, EachEventTakesTheFirstSignerRowOfItsOwnKindAndInstant) {
  base::Instant off_by_a_nanosecond = kT1;
  off_by_a_nanosecond.nanos = 1;
  signers_.widening_signers = {signer_row("m", kT1, "k2", {"k1", "k2"}),
                               signer_row("m", kT1, "other"), signer_row("x", kT1, "k9")};
  signers_.revocation_signers = {signer_row("m", kT1, "r1"),
                                 signer_row("y", off_by_a_nanosecond, "r2"),
                                 signer_row("z", kT1, std::nullopt)};
  // Results come back in the order of the events, which the indexes below rely on.
  const auto result = run({event("m", kT1, true), event("m", kT1, false), event("y", kT1, false),
                           event("z", kT1, false)},
                          std::nullopt);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].signer_key_ids, (KeySet{"k1", "k2"}));
  EXPECT_EQ(result[1].signer_key_ids, (KeySet{"r1"}));
  EXPECT_TRUE(result[2].signer_key_ids.empty());
  EXPECT_TRUE(result[3].signer_key_ids.empty());
  EXPECT_FALSE(result[1].is_widening);
  EXPECT_TRUE(governance_.steward_asks.empty()) << "a family has no delegate step";
  EXPECT_TRUE(governance_.folds.empty()) << "no reverse quorum under majority";
}

TEST_F(RosterEventAuthorityTest, FoundersCountThroughADelegateOnlyWhenBoundWithTenureAndAbsent) {
  // The signers of n are f1, d2 and d3, so a delegate counts below if it is d2 or d3. Event q has
  // no row and stays unsigned.
  signers_.widening_signers = {signer_row("n", kT1, "f1", {"d2", "d3"})};
  governance_.steward_bound = {"f1", "f2", "f4"};
  // f1 signed in person; f2's delegate d2 signed; f3 is not bound; f4 has no tenure.
  governance_.duty_holders_within = {
      {"f1", {"d3"}}, {"f2", {"x", "d2"}}, {"f3", {"d3"}}, {"f4", {"d3"}}};
  // f4 is bound and its delegate d3 signed, but f4 is neither in roster_ nor widened in. It is
  // therefore asked about and still not counted.
  const auto result =
      run({event("n", kT1, true), event("q", kT1, true)}, KeySet{"f1", "f2", "f3", "f4"});
  EXPECT_EQ(result[0].delegated_founder_key_ids, (KeySet{"f2"}));
  EXPECT_TRUE(result[1].delegated_founder_key_ids.empty());
  EXPECT_EQ(governance_.steward_asks, (std::vector<std::string>{"f2", "f3", "f4"}))
      << "only the signed event is evaluated, and never for a founder who signed";
}

// Of the four events two are folded: h-w is a widening and h-z has no authority. Of the two
// standings, reversed sets the flag and window_open leaves it unset.
TEST_F(RosterEventAuthorityTest, OnlyAuthorizedRevocationsUnderAReverseQuorumGoToTheFold) {
  signers_.widening_signers = {signer_row("w", kT1, "a")};
  signers_.revocation_signers = {signer_row("m", kT1, "a"), signer_row("w", kT2, "b"),
                                 signer_row("z", kT1, std::nullopt)};
  governance_.standings = {{"h-m", ReverseQuorumStanding::reversed},
                           {"h-w2", ReverseQuorumStanding::window_open}};
  governance_.steward_bound = {"f1", "f2"};
  governance_.duty_holders = {{"f1", {"d1"}}};
  InfrastructureFounders nodes;
  nodes.always = {"f2"};
  // The policy keeps a pointer to this local object, so nodes must live until run() has returned.
  policy_.infrastructure_founders = &nodes;
  // The empty founder set makes this a community in which no founder can count through a delegate.
  // The steward answers are then needed just for the duty holders of the folds.
  const auto result = run({event("w", kT1, true, "h-w"), event("m", kT1, false, "h-m"),
                           event("w", kT2, false, "h-w2"), event("z", kT1, false, "h-z")},
                          KeySet{}, "reverse_quorum:2/3:60+escalate:10:3");
  ASSERT_EQ(governance_.folds.size(), 2u);
  EXPECT_EQ(governance_.folds[0].action_id, "h-m");
  EXPECT_EQ(governance_.folds[0].actor_key_id, "a");
  EXPECT_EQ(governance_.folds[1].action_at, kT2);
  // With separate clock readings, two events of one call could fall on different sides of a
  // window's end.
  EXPECT_EQ(governance_.folds[0].now, governance_.folds[1].now) << "one clock reading per call";
  EXPECT_EQ(governance_.folds[0].cohort, RosteredCohort::community);
  // Both folds count over the roster at now, before any reversal: m and w were revoked.
  EXPECT_EQ(governance_.folds[0].roster_key_ids, (std::vector<std::string>{"f1", "f2"}));
  // f2 bears a node and is no duty holder; f1 brings its delegate.
  EXPECT_EQ(governance_.folds[0].duty_holders, (std::vector<std::string>{"d1", "f1"}));
  EXPECT_EQ((std::vector<bool>{result[0].reversed, result[1].reversed, result[2].reversed,
                               result[3].reversed}),
            (std::vector<bool>{false, true, false, false}));
}

// 0/3 does not parse into a policy, yet the revocation is folded with none. For a family the duty
// holders are absent rather than an empty list.
TEST_F(RosterEventAuthorityTest, AMalformedFormStillFoldsAndAFamilyHasNoDutyHolders) {
  signers_.revocation_signers = {signer_row("m", kT1, "a")};
  run({event("m", kT1, false, "h")}, std::nullopt, "reverse_quorum:0/3:60+escalate:10:3");
  ASSERT_EQ(governance_.folds.size(), 1u);
  EXPECT_FALSE(governance_.fold_policies[0].has_value());
  EXPECT_FALSE(governance_.folds[0].duty_holders.has_value());

  governance_.folds.clear();
  run({event("m", kT1, false, "h")}, std::nullopt, "reverse_quorum:2/3:60+escalate:10:3");
  ASSERT_EQ(governance_.folds.size(), 1u);
  // folds was cleared but fold_policies was not, so the policy of this run is the last entry.
  EXPECT_TRUE(governance_.fold_policies.back().has_value());
  EXPECT_FALSE(governance_.folds[0].duty_holders.has_value());
  EXPECT_TRUE(governance_.steward_asks.empty());
}

// h1 folds without trouble and h2 throws. The caller gets the exception and no partial result for
// h1.
TEST_F(RosterEventAuthorityTest, OneFailingFoldFailsTheWholeCall) {
  signers_.revocation_signers = {signer_row("m", kT1, "a"), signer_row("f2", kT1, "a")};
  governance_.fail_fold_for = "h2";
  EXPECT_THROW(run({event("m", kT1, false, "h1"), event("f2", kT1, false, "h2")}, std::nullopt,
                   "reverse_quorum:1/2:60"),
               FederationError);
}

// The widening takes effect at kT2 and the revocation at kT1, yet the widening comes first: the
// order goes by kind, not by time.
TEST(EffectiveRevocationsTest, WideningsPrecedeRevocationsAndReadsStopAtTheFirstFailure) {
  test::MapDirectory dir;
  test::ScriptedGovernance governance;
  records::Family family;
  family.family_key_id = "fam";
  family.consensus_protocol = "majority";
  records::FamilyMembershipWidening w{"fam", "late", kT1, kT2, "member", "hw"};
  records::FamilyMembershipRevocation r;
  r.family_key_id = "fam";
  r.removed_identity_key_id = "early";
  r.effective_at = kT1;
  r.removed_at = kT1;
  r.persist_row_hash = "hr";
  dir.family_widenings = {w};
  dir.family_revocations = {r};

  const auto events = effective_family_revocations(dir, family, governance);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].member, (records::RosterMember{"late", kT1, "member"}));
  // The widening joins at kT1 and takes effect at kT2, so mixing up the two instants would show
  // here.
  EXPECT_EQ(events[0].effective_at, kT2);
  EXPECT_EQ(events[1].member, (records::RosterMember{"early", kT1, std::nullopt}));
  EXPECT_FALSE(events[1].is_widening);
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"family_roster_signers fam",
                                                 "list_family_membership_widenings_for fam",
                                                 "list_family_membership_revocations_for fam"}));

  // Without clearing, the revocation read of the first call would still be listed and the last
  // check would fail.
  dir.reads.clear();
  dir.fail = {"list_family_membership_widenings_for"};
  EXPECT_THROW(effective_family_revocations(dir, family, governance), FederationError);
  EXPECT_FALSE(dir.read("list_family_membership_revocations_for"));
}

// The founders are gathered from the member list and from the widenings, so a founder added later
// counts too. Both a and w have z as delegate, and z signed the single event.
TEST(EffectiveRevocationsTest, ACommunityHandsItsFoundersFromMembersAndWidenings) {
  test::MapDirectory dir;
  test::ScriptedGovernance governance;
  records::Community c;
  c.community_key_id = "c";
  c.consensus_protocol = "majority";
  c.members = {{"a", kT1, "founder"}, {"b", kT1, "Founder"}};
  dir.community_widenings = {{"c", "w", kT1, kT1, "founder", "hw"}};
  // The instant has to equal the effective time of the widening, or the event would stay unsigned
  // and no steward would be asked.
  dir.signers["c"].widening_signers = {signer_row("w", kT1, "z")};
  governance.steward_bound = {"a", "w"};
  governance.duty_holders_within = {{"a", {"z"}}, {"w", {"z"}}};
  const auto events = effective_community_revocations(dir, c, InfrastructureFounders{}, governance);
  ASSERT_EQ(events.size(), 1u);
  // "Founder" differs in case and is no founder; w became one through its own widening, so
  // its tenure opens at that instant and its delegate's signature counts for it.
  EXPECT_EQ(governance.steward_asks, (std::vector<std::string>{"a", "w"}));
  EXPECT_EQ(events[0].delegated_founder_key_ids, (KeySet{"a", "w"}));
}

}  // namespace
}  // namespace fenra::federation::roster
