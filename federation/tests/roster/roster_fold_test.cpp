/*
 * Replays dated membership events over a base roster and checks the roster that results at a given
 * instant, then checks the founder tenure intervals drawn from the same kind of replay. The fold
 * tests hand their events to fold_roster or active_roster_at together with a scripted governance
 * object, which logs the events put to it and can refuse them, so its log shows both the replay
 * order and what was skipped. The tenure fixture reuses that setup and adds periods to be cut out.
 * The closing test needs no fold: it pins the text form of the reverse-quorum policy.
 */
#include "fenra/federation/roster/roster_fold.hpp"

#include <gtest/gtest.h>

#include "fenra/federation/roster/reverse_quorum_form.hpp"
#include "federation/tests/roster/roster_test_support.hpp"

namespace fenra::federation::roster {
namespace {

using test::at;
using test::member;
using test::revocation;
using test::widening;

// The tests rely on kT1 < kT2 < kT3; events are placed on these instants and folded at or between
// them.
const base::Instant kT1 = at("2026-02-01T00:00:00Z");
const base::Instant kT2 = at("2026-03-01T00:00:00Z");
const base::Instant kT3 = at("2026-04-01T00:00:00Z");

std::vector<std::string> keys_of(const std::vector<records::RosterMember>& roster) {
  std::vector<std::string> out;
  for (const auto& m : roster) out.push_back(m.key_id);
  return out;
}

class RosterFoldTest : public ::testing::Test {
 protected:
  // m2 stands before m1 so that roster order and key order differ; a fold that sorted its output
  // by key would fail.
  std::vector<records::RosterMember> base_ = {member("m2", "founder"), member("m1", "member")};
  records::Family family_;
  RosterPolicy policy_;
  test::ScriptedGovernance governance_;

  // Reads the fixture's fields at call time, so a test may change base_ or governance_.refuse
  // first. Checks from successive calls pile up in governance_.checks.
  std::vector<records::RosterMember> active(const std::vector<RosterEventAuthority>& events,
                                            base::Instant when) {
    return active_roster_at(base_, policy_, events, when, governance_);
  }
};

TEST_F(RosterFoldTest, WithoutEventsTheBaseRosterStandsInItsOrder) {
  const FoldState state = fold_roster(base_, policy_, {}, kT1, governance_);
  EXPECT_EQ(keys_of(active({}, kT1)), (std::vector<std::string>{"m2", "m1"}));
  // A base member has a since entry that holds no value: the key is known, but no widening made it
  // a member.
  ASSERT_EQ(state.since.size(), 2u);
  EXPECT_FALSE(state.since.at("m1").has_value());
  EXPECT_TRUE(governance_.checks.empty());
  EXPECT_TRUE(active_roster_at({}, policy_, {}, kT1, governance_).empty());
}

TEST_F(RosterFoldTest, AnEventCountsFromItsInstantOnExactlyNotANanosecondEarlier) {
  const std::vector<RosterEventAuthority> events = {revocation("m1", kT2)};
  EXPECT_EQ(keys_of(active(events, kT2)), (std::vector<std::string>{"m2"}));
  // The last instant before kT2: one second back with the nanoseconds at their maximum,
  // 2026-02-28T23:59:59.999999999Z.
  base::Instant just_before = kT2;
  just_before.seconds -= 1;
  just_before.nanos = 999'999'999;
  // The fold at kT2 has already logged its check, which would hide whether the earlier instant
  // adds one.
  governance_.checks.clear();
  EXPECT_EQ(keys_of(active(events, just_before)), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_TRUE(governance_.checks.empty()) << "a later event is never put to the check";
}

TEST_F(RosterFoldTest, AtOneInstantRevocationsReplayBeforeWideningsThenByKey) {
  // Given out of order on purpose: the fold sorts.
  const std::vector<RosterEventAuthority> events = {widening("m1", kT2, "founder"),
                                                    widening("a9", kT2), revocation("m1", kT2),
                                                    revocation("m0", kT1)};
  const auto roster = active(events, kT3);
  // The instant decides first, so m0 at kT1 leads. At kT2 the revocation of m1 precedes both
  // widenings, and a9 precedes m1 by key. With the widening first, the revocation would have the
  // last word and m1 would be gone. m0 is checked although it is not on the base roster.
  EXPECT_EQ(governance_.checks, (std::vector<std::string>{"-m0", "-m1", "+a9", "+m1"}));
  // m1 was revoked and re-admitted at the same instant: active, at its base position, with the
  // widening's role; the widened newcomer comes after the base members.
  EXPECT_EQ(keys_of(roster), (std::vector<std::string>{"m2", "m1", "a9"}));
  EXPECT_EQ(roster[1].role, std::optional<std::string>("founder"));
  EXPECT_EQ(roster[1].joined_at, kT2);
}

TEST_F(RosterFoldTest, ReversedEventsAreNeverCheckedAndRefusedOnesChangeNothing) {
  // Returning true refuses the event; here that hits whatever concerns m2.
  governance_.refuse = [](const FoldState&, const RosterEventAuthority& e) {
    return e.member.key_id == "m2";
  };
  const std::vector<RosterEventAuthority> events = {revocation("m1", kT1, /*reversed=*/true),
                                                    revocation("m2", kT1), widening("n1", kT2)};
  const FoldState state = fold_roster(base_, policy_, events, kT3, governance_);
  // The reversed revocation of m1 leaves no trace in the log, while the refused one of m2 does:
  // reversal is settled before governance is asked.
  EXPECT_EQ(governance_.checks, (std::vector<std::string>{"-m2", "+n1"}));
  EXPECT_TRUE(state.entries.at("m1").active);
  EXPECT_TRUE(state.entries.at("m2").active);
  // Compares the whole member, so a refused event may not touch the role or joining date either.
  EXPECT_EQ(state.entries.at("m2").member, base_[0]);
  EXPECT_EQ(state.since.at("n1"), kT2) << "the refusal did not end the fold";
}

TEST_F(RosterFoldTest, SinceTracksTheWideningThatLastMadeAKeyAMember) {
  // Replayed as revocation of m1 and widening of m2 at kT1, then revocation of x and widening of
  // m1 at kT2. m1 therefore leaves and returns, which sets its since to kT2.
  const std::vector<RosterEventAuthority> events = {
      widening("m2", kT1, "member"),  // already active: role replaced, since untouched
      revocation("m1", kT1), widening("m1", kT2), revocation("x", kT2)};
  const FoldState state = fold_roster(base_, policy_, events, kT3, governance_);
  EXPECT_FALSE(state.since.at("m2").has_value());
  EXPECT_EQ(state.entries.at("m2").member.role, std::optional<std::string>("member"));
  EXPECT_EQ(state.since.at("m1"), kT2);
  // entries and since need not hold the same keys, so look a key up in since before using at() on
  // it.
  EXPECT_FALSE(state.since.contains("x"));
  EXPECT_FALSE(state.entries.at("x").active)
      << "a revocation of a stranger leaves an inactive entry";
  EXPECT_EQ(keys_of(active(events, kT3)), (std::vector<std::string>{"m2", "m1"}));
}

TEST_F(RosterFoldTest, ARepeatedBaseKeyIsListedAtEachPositionWithItsLastListing) {
  // State is held per key while the listing walks base positions: the later "member" entry
  // replaces "founder", and both places of k then show it.
  base_ = {member("k", "founder"), member("j"), member("k", "member")};
  const auto roster = active({}, kT1);
  EXPECT_EQ(keys_of(roster), (std::vector<std::string>{"k", "j", "k"}));
  EXPECT_EQ(roster[0].role, std::optional<std::string>("member"));
}

// ---- founder tenure ----

class FounderWindowsTest : public RosterFoldTest {
 protected:
  // The policy keeps a pointer to this object, so a change made here takes effect at the next call
  // of windows().
  InfrastructureFounders nodes_;
  // founders names the keys whose tenure is wanted. A founder missing from it is not reported, as
  // the empty set in the first check shows.
  FounderWindows windows(const std::vector<RosterEventAuthority>& events, KeySet founders) {
    policy_.infrastructure_founders = &nodes_;
    return founder_windows(base_, policy_, events, founders, governance_);
  }
};

TEST_F(FounderWindowsTest, TenureFollowsAcceptedChangesOfTheFounderRole) {
  // A base founder's stay has no recorded start, so its interval opens at this lowest instant. An
  // interval without an end value is still running.
  const base::Instant kEarliest = earliest_instant();
  EXPECT_EQ(kEarliest, (base::Instant{-8334601228800, 0}));  // -262143-01-01T00:00:00Z

  EXPECT_TRUE(windows({revocation("m2", kT1)}, {}).empty());
  EXPECT_EQ(windows({revocation("m2", kT1)}, {"m2"}).at("m2"),
            (std::vector<TenureInterval>{{kEarliest, kT1}}));
  EXPECT_EQ(windows({revocation("m2", kT1, /*reversed=*/true)}, {"m2"}).at("m2"),
            (std::vector<TenureInterval>{{kEarliest, std::nullopt}}));

  governance_.refuse = [](const FoldState&, const RosterEventAuthority&) { return true; };
  EXPECT_EQ(windows({revocation("m2", kT1)}, {"m2"}).at("m2"),
            (std::vector<TenureInterval>{{kEarliest, std::nullopt}}));
  // Without this reset the widenings below would be refused too and leave m2 with a single open
  // interval.
  governance_.refuse = nullptr;

  // Demoted by a widening, promoted again later: one window per stay; a widened founder who was
  // not on the base roster opens at its widening.
  const auto twice = windows({widening("m2", kT1, "member"), widening("m2", kT2, "founder"),
                              widening("n", kT3, "founder")},
                             {"m2", "n"});
  EXPECT_EQ(twice.at("m2"), (std::vector<TenureInterval>{{kEarliest, kT1}, {kT2, std::nullopt}}));
  EXPECT_EQ(twice.at("n"), (std::vector<TenureInterval>{{kT3, std::nullopt}}));
}

TEST_F(FounderWindowsTest, NodeBearingPeriodsAreCutOutOfTenure) {
  const base::Instant kEarliest = earliest_instant();
  // The bearing window lies inside m2's unbroken tenure, so removing it leaves two pieces: up to
  // kT1, and from kT2 onward.
  nodes_.windows["m2"] = {BearingWindow{kT1, kT2}};
  EXPECT_EQ(windows({}, {"m2"}).at("m2"),
            (std::vector<TenureInterval>{{kEarliest, kT1}, {kT2, std::nullopt}}));
  // A bearing window without an end removes everything from kT1 on, so no second piece remains.
  nodes_.windows["m2"] = {BearingWindow{kT1, std::nullopt}};
  EXPECT_EQ(windows({}, {"m2"}).at("m2"), (std::vector<TenureInterval>{{kEarliest, kT1}}));
  nodes_.windows.clear();
  nodes_.always.insert("m2");
  const auto always = windows({}, {"m2"});
  // A founder who bears a node at all times keeps an entry with an empty list, which differs from
  // a key that was never asked for.
  ASSERT_TRUE(always.contains("m2"));
  EXPECT_TRUE(always.at("m2").empty());
}

// ---- the reverse-quorum form ----

TEST(ReverseQuorumFormTest, ParsesTheFormAndRefusesEveryMalformedNumberOrSeparator) {
  using P = ReverseQuorumPolicy;
  EXPECT_EQ(P::parse("reverse_quorum:2/5:86400"), (P{2, 5, 86400, std::nullopt}));
  // A number may carry a leading plus, so the plus before 2 is part of the number while the one
  // after 86400 opens the escalation part.
  EXPECT_EQ(P::parse("reverse_quorum:+2/5:86400+escalate:3600:3"),
            (P{2, 5, 86400, ReverseQuorumEscalation{3600, 3}}));
  // Each number sits at the top of its unsigned type, 32 bits for the first two and 64 for the
  // third; the list below refuses values one higher. The first number may equal the second.
  EXPECT_EQ(P::parse("reverse_quorum:4294967295/4294967295:18446744073709551615"),
            (P{4294967295u, 4294967295u, 18446744073709551615ull, std::nullopt}));
  // The first number must lie between 1 and the second, so 0/5 and 6/5 fail. An escalation ending
  // in 2 fails beside 2/5, though 3 passes above. Case, missing parts and a trailing space also
  // matter.
  for (const char* bad :
       {"reverse_quorum", "Reverse_quorum:2/5:1", "reverse_quorum:0/5:1", "reverse_quorum:6/5:1",
        "reverse_quorum:2/5", "reverse_quorum:25:1", "reverse_quorum:2/5:1+escalate:3600:2",
        "reverse_quorum:2/5:1+escalate:3600", "reverse_quorum:2/5:-1", "reverse_quorum:2/5:+",
        "reverse_quorum:2/5:1 ", "reverse_quorum:2/4294967296:1",
        "reverse_quorum:2/5:18446744073709551616", "majority"}) {
    EXPECT_FALSE(P::parse(bad).has_value()) << bad;
  }
  // This test looks for the prefix with its colon and does not validate the rest, so true does not
  // promise that parse will return a policy.
  EXPECT_FALSE(is_reverse_quorum_governed("reverse_quorum"));
  EXPECT_TRUE(is_reverse_quorum_governed("reverse_quorum:garbage"));
}

}  // namespace
}  // namespace fenra::federation::roster
