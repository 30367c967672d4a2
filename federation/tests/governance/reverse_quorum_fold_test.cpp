/*
 * Checks how objections raised within a time window reverse an action, and how dismissals and an
 * escalated vote take objections out of the count. The first half passes unsigned rows straight to
 * the pure fold and compares complete results, with times given as nanosecond offsets from one
 * action instant. The second half goes through a scripted in-memory directory, whose keys are
 * derived from fixed seeds and really sign, so signature checks, roster reads and read errors take
 * part. A fixture rebuilds the same group, action and two objections there, and the tests alter
 * that setup before resolving. The closing tests cover smaller helpers that read cohorts and pick
 * the latest statement of an attester.
 */
#include "fenra/federation/governance/reverse_quorum_fold.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "governance/roster_cosignature_count.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation::governance {
namespace {

using records::Attestation;
using records::FederationError;
using records::RosteredCohort;

// Offsets count nanoseconds, so a boundary can be tested exactly on the edge and one tick beyond
// it.
constexpr std::int64_t kNs = 1;
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kHour = 3'600 * kSec;
constexpr std::int64_t kDay = 86'400 * kSec;

// The instant of the action, from which at() measures. Several expected JSON texts spell out
// 2026-05-01 and 2026-05-02, so changing this value means changing them as well.
const base::Instant kT0 = base::parse_rfc3339("2026-05-01T00:00:00Z");
// Both the actor of the action and the key that objection, ballot and dismissal rows attest about.
// list_objection_records finds those rows through this key.
constexpr std::string_view kAuthor = "author";
constexpr std::string_view kAction = "A";

// The instant `ns` nanoseconds after the action.
base::Instant at(std::int64_t ns) {
  // The sum is made in 64 bits. kT0 lies near 1.78e18 nanoseconds and the limit near 9.22e18, so
  // offsets of hundreds of days fit, while one of roughly 236 years would overflow. Negative
  // offsets give instants before the action.
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(kT0.unix_nanos()) + ns);
}

// A text that does not parse records a failure and comes back as an empty optional, because the
// fatal assertion macros cannot be used in a function that returns a value. Callers that
// dereference the result need a valid text.
std::optional<ReverseQuorumPolicy> policy(std::string_view text) {
  auto parsed = ReverseQuorumPolicy::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed;
}

// Base of the record builders. The row has no signature until signed_by adds one. Both timestamps
// get the same instant, so a case does not depend on which of them a reader uses. The type is
// "objection" for ballots and dismissals too; what tells them apart is the dimension in the
// envelope.
Attestation row(std::string id, std::string by, base::Instant when, base::json::Value envelope) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = by;
  a.attested_key_id = std::string(kAuthor);
  a.attestation_type = "objection";
  a.asserted_at = when;
  a.scrub_timestamp = when;
  // Moves from by, so it has to come after the copy into attesting_key_id above.
  a.scrub_key_id = std::move(by);
  a.attestation_envelope = std::move(envelope);
  return a;
}

// The optional last argument aims the objection at another action, for cases where a row from the
// same author and group must be ignored.
Attestation objection(std::string id, std::string by, std::int64_t when,
                      std::string_view action = kAction) {
  return row(std::move(id), std::move(by), at(when),
             objection_envelope(RosteredCohort::family, "G", action, "harm"));
}

// The vote lives in the envelope's dimension, upheld or overruled, and the row names both the
// action and the objection being voted on. A ballot for another objection therefore still refers
// to the same action.
Attestation ballot(std::string id, std::string by, std::int64_t when, std::string_view on,
                   bool uphold) {
  return row(std::move(id), std::move(by), at(when),
             ballot_envelope(RosteredCohort::family, "G", kAction, on, uphold, "because"));
}

// Dated one hour after the action. For the pure fold a dismissal handed in is already accepted;
// when it is read from a directory it first has to gather enough verified signatures.
Attestation dismissal(std::string id, std::string by, std::string_view on) {
  return row(std::move(id), std::move(by), at(kHour),
             dismissal_envelope(RosteredCohort::family, "G", kAction, on, "settled"));
}

ObjectedAction action() { return ObjectedAction{kAuthor, kAction, kT0}; }

// Calls the fold without directory or signature check, which is why the unsigned rows above are
// enough. The policy is an optional: an empty one means the group is not governed by a reverse
// quorum.
ReverseQuorumFold fold_of(const std::optional<ReverseQuorumPolicy>& p,
                          const std::vector<std::string>& roster,
                          const std::vector<Attestation>& candidates, std::int64_t now,
                          const std::vector<Attestation>& dismissals = {},
                          const std::vector<Attestation>& ballots = {},
                          const std::vector<std::string>& duty_holders = {}) {
  return compute_reverse_quorum_fold(ReverseQuorumFoldInput{
      .policy = p,
      .action = action(),
      .objection_candidates = candidates,
      .accepted_dismissals = dismissals,
      .ballots = ballots,
      .roster = roster,
      .duty_holders = duty_holders,
      .now = at(now),
  });
}

using Ids = std::vector<std::string>;

// ---- the pure fold: window, counting and standing ----

struct FoldCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the suite and made of
  // letters, digits and underscores.
  const char* name;
  const char* policy;
  Ids roster;
  std::vector<Attestation> objections;
  std::int64_t now;
  ReverseQuorumStanding standing;
  bool window_open;
  std::uint64_t distinct;
  // The number of objectors needed: M of the policy, limited by the roster size and at least one.
  // M = 2 gives 2 for four members, 1 for a single member and 1 for an empty roster.
  std::uint64_t required;
  // Expected in ascending id order, whatever order the objections were passed in: o-c, o-a, o-b go
  // in and o-a, o-b, o-c come out.
  Ids counted;
};

// googletest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the report would show the raw bytes of the struct.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class FoldCases : public ::testing::TestWithParam<FoldCase> {};

// Besides the fields that vary, this checks what stays constant for a policy without a steward
// tier: no dismissals, no escalation records and no deadline. The policy text is compared with the
// case's own, so a case has to use the canonical spelling.
TEST_P(FoldCases, StandingAndCounts) {
  const FoldCase& c = GetParam();
  const ReverseQuorumFold fold = fold_of(policy(c.policy), c.roster, c.objections, c.now);
  EXPECT_EQ(fold.standing, c.standing);
  EXPECT_EQ(fold.window_open, c.window_open);
  EXPECT_EQ(fold.distinct_objectors, c.distinct);
  EXPECT_EQ(fold.required, c.required);
  EXPECT_EQ(fold.roster_size, c.roster.size());
  EXPECT_EQ(fold.counted_objection_ids, c.counted);
  EXPECT_TRUE(fold.dismissed_objection_ids.empty());
  EXPECT_TRUE(fold.escalation.empty());
  EXPECT_FALSE(fold.steward_deadline);
  EXPECT_EQ(fold.window_opens_at, kT0);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(fold.policy);
  EXPECT_EQ(*fold.policy, c.policy);
}

const Ids kRoster4 = {"a", "b", "c", "d"};
// M = 2 with a window of 86400 seconds, one day. The 9 does not enter the requirement: with four
// members two objectors are still enough.
constexpr const char* kDayPolicy = "reverse_quorum:2/9:86400";

// The window includes both ends: it is open at the action instant and at exactly one day, and
// closed a nanosecond outside either. An objection is judged by its own time, so one made in the
// window counts even when the fold runs later, and a reversal outlasts the window. Enough
// objectors also reverse at once while it is open. Of two objections by one member the earlier
// counts: o-2 at one hour beats o-1 at two. Rows from outsiders or on another action are left out.
INSTANTIATE_TEST_SUITE_P(
    ReverseQuorum, FoldCases,
    ::testing::Values(
        FoldCase{"open_at_the_action_instant",
                 kDayPolicy,
                 kRoster4,
                 {},
                 0,
                 ReverseQuorumStanding::window_open,
                 true,
                 0,
                 2,
                 {}},
        FoldCase{"open_at_the_closing_instant",
                 kDayPolicy,
                 kRoster4,
                 {},
                 kDay,
                 ReverseQuorumStanding::window_open,
                 true,
                 0,
                 2,
                 {}},
        FoldCase{"stood_one_nanosecond_after_closing",
                 kDayPolicy,
                 kRoster4,
                 {},
                 kDay + kNs,
                 ReverseQuorumStanding::stood,
                 false,
                 0,
                 2,
                 {}},
        FoldCase{"stood_before_the_action",
                 kDayPolicy,
                 kRoster4,
                 {},
                 -kNs,
                 ReverseQuorumStanding::stood,
                 false,
                 0,
                 2,
                 {}},
        FoldCase{"objections_at_both_window_edges_count",
                 kDayPolicy,
                 kRoster4,
                 {objection("o-a", "a", 0), objection("o-b", "b", kDay)},
                 2 * kDay,
                 ReverseQuorumStanding::reversed,
                 false,
                 2,
                 2,
                 {"o-a", "o-b"}},
        FoldCase{"late_early_foreign_and_other_action_objections_are_not_examined",
                 kDayPolicy,
                 kRoster4,
                 {objection("o-late", "a", kDay + kNs), objection("o-early", "b", -kNs),
                  objection("o-outsider", "z", kHour), objection("o-other", "c", kHour, "B")},
                 kHour,
                 ReverseQuorumStanding::window_open,
                 true,
                 0,
                 2,
                 {}},
        FoldCase{"a_second_objection_of_one_member_adds_nothing",
                 kDayPolicy,
                 kRoster4,
                 {objection("o-2", "a", kHour), objection("o-1", "a", 2 * kHour)},
                 3 * kHour,
                 ReverseQuorumStanding::window_open,
                 true,
                 1,
                 2,
                 {"o-2"}},
        FoldCase{"late_arriving_in_window_objections_reverse_after_the_window",
                 "reverse_quorum:3/5:60",
                 kRoster4,
                 {objection("o-c", "c", 10 * kSec), objection("o-a", "a", 20 * kSec),
                  objection("o-b", "b", 60 * kSec)},
                 kDay,
                 ReverseQuorumStanding::reversed,
                 false,
                 3,
                 3,
                 {"o-a", "o-b", "o-c"}},
        FoldCase{"required_is_capped_by_a_roster_of_one",
                 kDayPolicy,
                 {"a"},
                 {objection("o-a", "a", kHour)},
                 kHour,
                 ReverseQuorumStanding::reversed,
                 true,
                 1,
                 1,
                 {"o-a"}},
        FoldCase{"an_empty_roster_requires_one_and_counts_nothing",
                 kDayPolicy,
                 {},
                 {objection("o-a", "a", kHour)},
                 kHour,
                 ReverseQuorumStanding::window_open,
                 true,
                 0,
                 1,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a policy the objection by roster member a is not counted. The window collapses to the
// action instant and is reported closed, and zero is required, which a governed group does not
// produce since its minimum is one. The roster size is still filled in.
TEST(ReverseQuorumFold, NoPolicyIsNotGovernedWithAClosedZeroWidthWindow) {
  const std::vector<Attestation> objections = {objection("o-a", "a", kHour)};
  const ReverseQuorumFold fold = fold_of(std::nullopt, kRoster4, objections, kHour);
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::not_governed);
  EXPECT_EQ(fold.required, 0u);
  EXPECT_EQ(fold.distinct_objectors, 0u);
  EXPECT_EQ(fold.roster_size, 4u);
  EXPECT_EQ(fold.window_opens_at, kT0);
  EXPECT_EQ(fold.window_closes_at, kT0);
  EXPECT_FALSE(fold.window_open);
  EXPECT_TRUE(fold.counted_objection_ids.empty());
  // The text is compared whole, so member order is pinned too. A missing policy is left out of the
  // object, not written as null, and so are the steward deadline and the escalation members.
  EXPECT_EQ(reverse_quorum_fold_json(fold),
            R"({"standing":"not_governed","distinct_objectors":0,"required":0,"roster_size":4,)"
            R"("window_opens_at":"2026-05-01T00:00:00Z","window_closes_at":"2026-05-01T00:00:00Z",)"
            R"("window_open":false,"counted_objection_ids":[],"dismissed_objection_ids":[]})");
}

// Two objectors would reverse the action. Lifting o-a leaves one against a requirement of two, so
// the window stays open without a reversal.
TEST(ReverseQuorumFold, AcceptedDismissalsLiftTheirObjectionsOnly) {
  const std::vector<Attestation> objections = {objection("o-b", "b", kHour),
                                               objection("o-a", "a", kHour)};
  Attestation no_target = dismissal("d-2", "c", "o-b");
  // Replaces the objection id with a number. A dismissal whose target is not a string matches
  // nothing, so o-b keeps counting although the row arrives among the accepted ones.
  no_target.attestation_envelope.as_object().set("dismisses_objection_id", base::json::Value(7));
  const std::vector<Attestation> dismissals = {dismissal("d-1", "a", "o-a"), no_target};
  const ReverseQuorumFold fold =
      fold_of(policy(kDayPolicy), kRoster4, objections, kHour, dismissals);
  EXPECT_EQ(fold.dismissed_objection_ids, Ids{"o-a"});
  EXPECT_EQ(fold.counted_objection_ids, Ids{"o-b"});
  EXPECT_EQ(fold.distinct_objectors, 1u);
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::window_open);
}

// The window length is 2^64 - 1 seconds, more than a signed 64-bit second count can hold. Closing
// time and steward deadline stop at the latest instant, where wrapping would put them in the past.
// The five seconds added for the deadline change nothing, so both are equal.
TEST(ReverseQuorumFold, WindowAndDeadlineSaturateAtTheLatestInstant) {
  const auto p = policy("reverse_quorum:1/1:18446744073709551615+escalate:5:3");
  // 400 days after the action is still inside the window. With a wrapped closing time the
  // objection would be late and the standing would not be reversed.
  const std::vector<Attestation> objections = {objection("o-a", "a", 400 * kDay)};
  const ReverseQuorumFold fold = fold_of(p, {"a"}, objections, 500 * kDay);
  // The largest second count with the largest nanosecond part, the upper end of what an Instant
  // can represent.
  const base::Instant latest{std::numeric_limits<std::int64_t>::max(), 999'999'999};
  EXPECT_EQ(fold.window_closes_at, latest);
  ASSERT_TRUE(fold.steward_deadline);
  EXPECT_EQ(*fold.steward_deadline, latest);
  EXPECT_TRUE(fold.window_open);
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::reversed);
  const std::string text = reverse_quorum_fold_json(fold);
  EXPECT_NE(text.find("\"window_closes_at\":\"" + base::format_rfc3339(latest) + "\""),
            std::string::npos)
      << text;
  // Formatting and parsing have to round-trip even at this extreme, since the JSON carries the
  // saturated instants as text.
  EXPECT_EQ(base::parse_rfc3339(base::format_rfc3339(latest)), latest);
}

// ---- escalation under a steward tier ----

// Roster: the author, the objector and six more voters. Objection "o" by "obj" one hour in; the
// window closes after a day and the steward deadline an hour later.
constexpr std::int64_t kDeadline = kDay + kHour;
// The suffix gives the stewards 3600 seconds after the window closes and sets 3 as the smallest
// number of ballots that can decide an escalated vote.
constexpr const char* kStewardPolicy = "reverse_quorum:2/9:86400+escalate:3600:3";
// The author and the objector are on the roster on purpose: what bars them is their part in the
// dispute, not missing membership. The author neither votes nor serves as steward; the objector
// cannot be a steward but does count as a voter.
const Ids kEscalationRoster = {"author", "obj", "v1", "v2", "v3", "v4", "v5", "v6"};

struct EscalationCase {
  const char* name;
  const char* policy;
  // The raw list, which may contain the author, the objector and repeats. The field eligible below
  // holds the number left after those are removed: author, obj, v1, v2 leaves 2, and v1 three
  // times plus v2 also leaves 2.
  Ids duty_holders;
  std::vector<Attestation> ballots;
  std::int64_t now;
  StewardAnswer steward;
  EscalationOutcome outcome;
  std::uint64_t eligible;
  // Roster members whose ballot is taken, one per voter. Stewards who vote are among them.
  std::uint64_t respondents;
  // The ballots one side needs in the escalated vote: the larger of the policy floor and a strict
  // majority of the respondents. With a floor of 3, four respondents need 3, and six or seven need
  // 4; a floor of 5 keeps four respondents at 5.
  std::uint64_t required;
  std::uint64_t uphold;
  std::uint64_t overrule;
  // In ascending ballot id order, with superseded and ineligible ballots left out.
  Ids counted_ballots;
};

void PrintTo(const EscalationCase& c, std::ostream* os) { *os << c.name; }

class EscalationCases : public ::testing::TestWithParam<EscalationCase> {};

// Folds a single objection raised one hour in and checks its escalation record along with the
// effect on the objection count. Steward answer and outcome are separate results: the stewards may
// overrule the objection while the vote that follows upholds it.
TEST_P(EscalationCases, StewardAnswerAndOutcome) {
  const EscalationCase& c = GetParam();
  const std::vector<Attestation> objections = {objection("o", "obj", kHour)};
  const ReverseQuorumFold fold = fold_of(policy(c.policy), kEscalationRoster, objections, c.now, {},
                                         c.ballots, c.duty_holders);
  // Fatal, so that the record below is not read from an empty vector.
  ASSERT_EQ(fold.escalation.size(), 1u);
  const StewardEscalation& e = fold.escalation[0];
  EXPECT_EQ(e.objection_id, "o");
  // Comparing the words makes a failure print the names and not bare enum values.
  EXPECT_EQ(steward_word(e.steward), steward_word(c.steward));
  EXPECT_EQ(outcome_word(e.outcome), outcome_word(c.outcome));
  EXPECT_EQ(e.duty_holders, c.eligible);
  // A strict majority of the eligible stewards: 2 of 2, 2 of 3, and 1 when there are none.
  EXPECT_EQ(e.steward_ruling_required, c.eligible / 2 + 1);
  EXPECT_EQ(e.respondents, c.respondents);
  EXPECT_EQ(e.required, c.required);
  EXPECT_EQ(e.uphold_ballots, c.uphold);
  EXPECT_EQ(e.overrule_ballots, c.overrule);
  EXPECT_EQ(e.counted_ballot_ids, c.counted_ballots);

  // Only an escalation that dismisses stops the objection counting.
  const bool dismissed = c.outcome == EscalationOutcome::dismissed;
  EXPECT_EQ(fold.distinct_objectors, dismissed ? 0u : 1u);
  EXPECT_EQ(fold.escalated_dismissed_objection_ids, dismissed ? Ids{"o"} : Ids{});
  EXPECT_EQ(fold.counted_objection_ids, dismissed ? Ids{} : Ids{"o"});
  ASSERT_TRUE(fold.steward_deadline);
  // The deadline follows from the policy and the action time alone, so it is the same in these
  // cases whatever the stewards answered.
  EXPECT_EQ(*fold.steward_deadline, at(kDeadline));
}

// Names for the boolean argument of ballot(), so that a list of votes can be read.
constexpr bool kUphold = true;
constexpr bool kOverrule = false;

// A steward majority to uphold ends the matter. A majority to overrule opens the vote at once;
// otherwise it opens at the deadline itself, and one nanosecond earlier the tier is still
// awaiting. Steward votes cast after the deadline leave the tier silent but still count in the
// vote. A voter's latest ballot governs, and at equal instants the upholding one. With six
// respondents split three to three neither side reaches 4, so nothing is resolved; three of four
// overruling meets the required 3 and dismisses the objection.
INSTANTIATE_TEST_SUITE_P(
    ReverseQuorum, EscalationCases,
    ::testing::Values(EscalationCase{"no_holders_await_until_one_nanosecond_before_the_deadline",
                                     kStewardPolicy,
                                     {},
                                     {},
                                     kDeadline - kNs,
                                     StewardAnswer::awaiting,
                                     EscalationOutcome::not_escalated,
                                     0,
                                     0,
                                     3,
                                     0,
                                     0,
                                     {}},
                      EscalationCase{"no_holders_at_the_deadline_opens_escalation",
                                     kStewardPolicy,
                                     {},
                                     {},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::unresolved,
                                     0,
                                     0,
                                     3,
                                     0,
                                     0,
                                     {}},
                      EscalationCase{"three_of_four_respondents_overruling_dismiss",
                                     kStewardPolicy,
                                     {},
                                     {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule),
                                      ballot("b4", "obj", 2 * kHour, "o", kUphold)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::dismissed,
                                     0,
                                     4,
                                     3,
                                     1,
                                     3,
                                     {"b1", "b2", "b3", "b4"}},
                      EscalationCase{"two_overruling_respondents_stay_below_the_absolute_floor",
                                     kStewardPolicy,
                                     {},
                                     {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::unresolved,
                                     0,
                                     2,
                                     3,
                                     0,
                                     2,
                                     {"b1", "b2"}},
                      EscalationCase{"stewards_exclude_the_author_and_the_objector_and_overrule",
                                     kStewardPolicy,
                                     {"author", "obj", "v1", "v2"},
                                     {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule)},
                                     3 * kHour,
                                     StewardAnswer::overruled,
                                     EscalationOutcome::unresolved,
                                     2,
                                     2,
                                     3,
                                     0,
                                     2,
                                     {"b1", "b2"}},
                      EscalationCase{"a_steward_majority_that_upholds_does_not_escalate",
                                     kStewardPolicy,
                                     {"v1", "v2", "v3"},
                                     {ballot("b1", "v1", 2 * kHour, "o", kUphold),
                                      ballot("b2", "v2", 2 * kHour, "o", kUphold),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule),
                                      ballot("b4", "v4", 2 * kHour, "o", kOverrule)},
                                     kDeadline + kHour,
                                     StewardAnswer::upheld,
                                     EscalationOutcome::not_escalated,
                                     3,
                                     4,
                                     3,
                                     2,
                                     2,
                                     {"b1", "b2", "b3", "b4"}},
                      EscalationCase{"a_split_steward_tier_awaits_before_the_deadline",
                                     kStewardPolicy,
                                     {"v1", "v2"},
                                     {ballot("b1", "v1", 2 * kHour, "o", kUphold),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule)},
                                     3 * kHour,
                                     StewardAnswer::awaiting,
                                     EscalationOutcome::not_escalated,
                                     2,
                                     2,
                                     3,
                                     1,
                                     1,
                                     {"b1", "b2"}},
                      EscalationCase{"steward_ballots_after_the_deadline_leave_the_tier_silent",
                                     kStewardPolicy,
                                     {"v1", "v2"},
                                     {ballot("b1", "v1", kDeadline + kNs, "o", kOverrule),
                                      ballot("b2", "v2", kDeadline + kNs, "o", kOverrule)},
                                     kDeadline + kHour,
                                     StewardAnswer::silent,
                                     EscalationOutcome::unresolved,
                                     2,
                                     2,
                                     3,
                                     0,
                                     2,
                                     {"b1", "b2"}},
                      EscalationCase{"a_holder_listed_twice_is_one_steward",
                                     kStewardPolicy,
                                     {"v1", "v1", "v1", "v2"},
                                     {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule)},
                                     3 * kHour,
                                     StewardAnswer::overruled,
                                     EscalationOutcome::unresolved,
                                     2,
                                     2,
                                     3,
                                     0,
                                     2,
                                     {"b1", "b2"}},
                      EscalationCase{"the_latest_ballot_of_a_voter_governs",
                                     kStewardPolicy,
                                     {},
                                     {ballot("b-late", "v1", 3 * kHour, "o", kOverrule),
                                      ballot("b-early", "v1", 2 * kHour, "o", kUphold),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::dismissed,
                                     0,
                                     3,
                                     3,
                                     0,
                                     3,
                                     {"b-late", "b2", "b3"}},
                      EscalationCase{"between_two_ballots_of_one_instant_the_upholding_one_governs",
                                     kStewardPolicy,
                                     {},
                                     {ballot("b-up", "v1", 2 * kHour, "o", kUphold),
                                      ballot("b-down", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::unresolved,
                                     0,
                                     3,
                                     3,
                                     1,
                                     2,
                                     {"b-up", "b2", "b3"}},
                      EscalationCase{
                          "ballots_out_of_time_by_the_author_or_on_another_objection_count_nothing",
                          kStewardPolicy,
                          {},
                          {ballot("b-before", "v1", -kNs, "o", kOverrule),
                           ballot("b-after-now", "v2", kDeadline + kNs, "o", kOverrule),
                           ballot("b-author", "author", 2 * kHour, "o", kOverrule),
                           ballot("b-other", "v3", 2 * kHour, "o-other", kOverrule),
                           ballot("b-outsider", "z", 2 * kHour, "o", kOverrule),
                           ballot("b4", "v4", kDeadline, "o", kOverrule)},
                          kDeadline,
                          StewardAnswer::no_duty_holders,
                          EscalationOutcome::unresolved,
                          0,
                          1,
                          3,
                          0,
                          1,
                          {"b4"}},
                      EscalationCase{"the_policy_floor_raises_the_escalated_requirement",
                                     "reverse_quorum:2/9:86400+escalate:3600:5",
                                     {},
                                     {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule),
                                      ballot("b4", "v4", 2 * kHour, "o", kOverrule)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::unresolved,
                                     0,
                                     4,
                                     5,
                                     0,
                                     4,
                                     {"b1", "b2", "b3", "b4"}},
                      EscalationCase{"six_respondents_raise_the_requirement_to_four",
                                     kStewardPolicy,
                                     {},
                                     {ballot("b0", "obj", 2 * kHour, "o", kUphold),
                                      ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule),
                                      ballot("b4", "v4", 2 * kHour, "o", kUphold),
                                      ballot("b5", "v5", 2 * kHour, "o", kUphold)},
                                     kDeadline,
                                     StewardAnswer::no_duty_holders,
                                     EscalationOutcome::unresolved,
                                     0,
                                     6,
                                     4,
                                     3,
                                     3,
                                     {"b0", "b1", "b2", "b3", "b4", "b5"}},
                      EscalationCase{"an_upholding_escalation_keeps_the_objection_counted",
                                     kStewardPolicy,
                                     {"v1"},
                                     {ballot("b0", "obj", 2 * kHour, "o", kUphold),
                                      ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                      ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                      ballot("b3", "v3", 2 * kHour, "o", kOverrule),
                                      ballot("b4", "v4", 2 * kHour, "o", kUphold),
                                      ballot("b5", "v5", 2 * kHour, "o", kUphold),
                                      ballot("b6", "v6", 2 * kHour, "o", kUphold)},
                                     kDeadline,
                                     StewardAnswer::overruled,
                                     EscalationOutcome::upheld,
                                     1,
                                     7,
                                     4,
                                     4,
                                     3,
                                     {"b0", "b1", "b2", "b3", "b4", "b5", "b6"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Records and counting follow different rules. Both in-window objections by the same member get a
// record, sorted by id, while the member counts once, through the earlier objection o-2. The row
// one nanosecond past the window gets no record.
TEST(ReverseQuorumEscalation, EveryExaminedObjectionGetsARecordButOnlyTheFirstCounts) {
  const std::vector<Attestation> objections = {objection("o-2", "obj", kHour),
                                               objection("o-1", "obj", 2 * kHour),
                                               objection("o-late", "v1", kDay + kNs)};
  const ReverseQuorumFold fold =
      fold_of(policy(kStewardPolicy), kEscalationRoster, objections, kHour * 3);
  ASSERT_EQ(fold.escalation.size(), 2u);
  EXPECT_EQ(fold.escalation[0].objection_id, "o-1");
  EXPECT_EQ(fold.escalation[1].objection_id, "o-2");
  EXPECT_EQ(fold.counted_objection_ids, Ids{"o-2"});
  EXPECT_EQ(fold.distinct_objectors, 1u);
}

// escalation_of is called directly with a policy that has no steward suffix. The ballots are still
// tallied, but three overruling votes, enough under a floor of three, decide nothing even well
// after the window, because there is no tier that could escalate.
TEST(ReverseQuorumEscalation, WithoutAStewardTierTheAnswerIsNotAdopted) {
  const Attestation o = objection("o", "obj", kHour);
  const std::vector<Attestation> ballots = {ballot("b1", "v1", 2 * kHour, "o", kOverrule),
                                            ballot("b2", "v2", 2 * kHour, "o", kOverrule),
                                            ballot("b3", "v3", 2 * kHour, "o", kOverrule)};
  const StewardEscalation e = escalation_of(o, action(), ballots, kEscalationRoster, {"v1"},
                                            *policy(kDayPolicy), at(3 * kDay));
  EXPECT_EQ(e.steward, StewardAnswer::not_adopted);
  EXPECT_EQ(e.outcome, EscalationOutcome::not_escalated);
  EXPECT_EQ(e.overrule_ballots, 3u);
}

// Both structures are filled by hand, so this covers the writer alone. The names given for silent
// and dismissed, the order of the members and the place of the optional ones are all fixed by the
// expected text.
TEST(ReverseQuorumEscalation, JsonCarriesTheOptionalMembersInOrder) {
  StewardEscalation e;
  e.objection_id = "o";
  e.steward = StewardAnswer::silent;
  e.outcome = EscalationOutcome::dismissed;
  e.duty_holders = 2;
  e.steward_ruling_required = 2;
  e.respondents = 4;
  e.required = 3;
  e.uphold_ballots = 1;
  e.overrule_ballots = 3;
  e.counted_ballot_ids = {"b1", "b2"};
  ReverseQuorumFold fold;
  fold.standing = ReverseQuorumStanding::stood;
  fold.policy = "reverse_quorum:2/9:86400+escalate:3600:3";
  fold.required = 2;
  fold.roster_size = 6;
  fold.window_opens_at = kT0;
  fold.window_closes_at = at(kDay);
  fold.steward_deadline = at(kDeadline);
  // The record is embedded in the fold's JSON exactly as steward_escalation_json writes it, which
  // lets the expectation below reuse the same text.
  fold.escalation = {e};
  fold.escalated_dismissed_objection_ids = {"o"};
  const std::string escalation_text =
      R"({"objection_id":"o","steward":"silent","outcome":"dismissed","duty_holders":2,)"
      R"("steward_ruling_required":2,"respondents":4,"required":3,"uphold_ballots":1,)"
      R"("overrule_ballots":3,"counted_ballot_ids":["b1","b2"]})";
  EXPECT_EQ(steward_escalation_json(e), escalation_text);
  EXPECT_EQ(reverse_quorum_fold_json(fold),
            R"({"standing":"stood","policy":"reverse_quorum:2/9:86400+escalate:3600:3",)"
            R"("distinct_objectors":0,"required":2,"roster_size":6,)"
            R"("window_opens_at":"2026-05-01T00:00:00Z","window_closes_at":"2026-05-02T00:00:00Z",)"
            R"("window_open":false,"counted_objection_ids":[],"dismissed_objection_ids":[],)"
            R"("steward_deadline":"2026-05-02T01:00:00Z","escalation":[)" +
                escalation_text + R"(],"escalated_dismissed_objection_ids":["o"]})");
}

// ---- words, texts and builders ----

TEST(ReverseQuorumTexts, VocabulariesPolicyTextAndEnvelopes) {
  EXPECT_EQ(standing_word(ReverseQuorumStanding::window_open), "window_open");
  EXPECT_EQ(steward_word(StewardAnswer::no_duty_holders), "no_duty_holders");
  EXPECT_EQ(outcome_word(EscalationOutcome::not_escalated), "not_escalated");

  // Canonical texts survive parsing and writing unchanged, with and without the escalation suffix.
  // A window of zero seconds is valid.
  for (const char* text : {"reverse_quorum:2/9:86400+escalate:172800:3", "reverse_quorum:1/1:0"}) {
    EXPECT_EQ(canonical_policy_text(*policy(text)), text);
  }
  // Plus signs are accepted on input but not written back, so a fold reports
  // "reverse_quorum:2/9:60" for this policy.
  EXPECT_EQ(canonical_policy_text(*policy("reverse_quorum:+2/9:+60")), "reverse_quorum:2/9:60");

  // The envelopes are compared with their members in the order the builders insert them, which is
  // not alphabetical. A ballot names its objection under ballot_on_objection_id and a dismissal
  // under dismisses_objection_id, while the action is under objects_to_attestation_id in all of
  // them.
  EXPECT_EQ(base::json::write_compact(
                ballot_envelope(RosteredCohort::community, "C", "A", "O", true, "g")),
            R"({"dimension":"objection:upheld:v1","cohort":"community","cohort_key_id":"C",)"
            R"("objects_to_attestation_id":"A","ballot_on_objection_id":"O","grounds":"g"})");
  EXPECT_EQ(
      base::json::write_compact(ballot_envelope(RosteredCohort::family, "F", "A", "O", false, "g")),
      R"({"dimension":"objection:overruled:v1","cohort":"family","cohort_key_id":"F",)"
      R"("objects_to_attestation_id":"A","ballot_on_objection_id":"O","grounds":"g"})");
  EXPECT_EQ(base::json::write_compact(objection_envelope(RosteredCohort::self, "K", "A", "g")),
            R"({"dimension":"objection:raised:v1","cohort":"self","cohort_key_id":"K",)"
            R"("objects_to_attestation_id":"A","grounds":"g"})");
  EXPECT_EQ(base::json::write_compact(
                dismissal_envelope(RosteredCohort::affiliations, "C", "A", "O", "g")),
            R"({"dimension":"objection:dismissed:v1","cohort":"affiliations","cohort_key_id":"C",)"
            R"("objects_to_attestation_id":"A","dismisses_objection_id":"O","grounds":"g"})");

  // Cohort words match exactly. "Family" is refused, and the message quotes the rejected word and
  // lists the accepted ones.
  EXPECT_EQ(rostered_cohort_or_refusal("affiliations"), RosteredCohort::affiliations);
  try {
    rostered_cohort_or_refusal("Family");
    FAIL() << "refusal expected";
  } catch (const ReverseQuorumRefusal& e) {
    EXPECT_STREQ(e.what(),
                 "resolve_reverse_quorum: \"Family\" is not a rostered cohort (expected "
                 "self/family/community/affiliations)");
  }
}

// A dismissal by the member who raised the objection needs one signature. From anyone else it
// takes the larger of M and a strict majority of the current roster: 5 members give 3, 7 give 4,
// and 4 members with M = 4 give 4 although their majority is 3. If the target is not among the
// candidates, the stricter rule applies.
TEST(ReverseQuorumDismissalThreshold, OwnObjectionNeedsOneOtherwiseAMajorityAndM) {
  const std::vector<Attestation> candidates = {objection("o-a", "a", kHour)};
  Attestation not_a_string = dismissal("d", "a", "o-a");
  // A numeric target cannot match an objection, so a is not treated as lifting their own. The
  // result is 1 all the same, because an empty roster has a majority of 0 / 2 + 1 = 1 and M is 1.
  not_a_string.attestation_envelope.as_object().set("dismisses_objection_id", base::json::Value(1));
  struct Case {
    Attestation dismissal;
    std::uint64_t roster_size;
    std::uint32_t m;
    std::uint64_t threshold;
  };
  const std::vector<Case> cases = {
      {dismissal("d", "a", "o-a"), 5, 2, 1},        // the objector lifting their own
      {dismissal("d", "b", "o-a"), 5, 2, 3},        // a third party: the majority
      {dismissal("d", "b", "o-a"), 7, 2, 4},        // ... of the roster of now
      {dismissal("d", "b", "o-a"), 4, 4, 4},        // m above the majority
      {dismissal("d", "a", "o-missing"), 5, 2, 3},  // names no candidate
      {not_a_string, 0, 1, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dismissal_threshold(cases[i].dismissal, candidates, cases[i].roster_size, cases[i].m),
              cases[i].threshold)
        << "case " << i;
  }
}

// ---- the directory-backed procedures ----

// Deterministic hybrid keys, made once per key id.
class HybridKey {
 public:
  // Both key pairs come from the same seed, so a salt fixes the whole hybrid key, and a record
  // built for it matches signatures made elsewhere in the test.
  explicit HybridKey(std::uint8_t salt)
      : ed_(crypto::ed25519_keypair_from_seed(seed(salt))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(salt))) {}

  // Pairs the public halves with whatever id is passed in. For a signature to verify, this must be
  // the id whose HybridKey made it, which key_of ensures.
  records::KeyRecord record(std::string key_id) const {
    records::KeyRecord r;
    r.key_id = std::move(key_id);
    r.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    r.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    r.algorithm = "hybrid";
    return r;
  }

  // Produces both halves of a hybrid signature over the canonical JSON bytes of the envelope. The
  // order is fixed: the classical signature has to exist first, because the post-quantum one
  // covers it.
  records::ScrubSig sign(std::string key_id, const base::json::Value& envelope) const {
    // A named local, because the span below points into its characters.
    const std::string message = base::json::jcs_canonical_bytes(envelope);
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    const crypto::Ed25519Signature classical = ed_.sign(bytes);
    // The ML-DSA-65 message is the envelope bytes followed by the Ed25519 signature. This ties the
    // halves together: a classical signature swapped for another one no longer matches the
    // post-quantum half.
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    records::ScrubSig sig;
    sig.scrub_key_id = std::move(key_id);
    sig.scrub_signature_classical = base::base64_encode(classical);
    // The deterministic variant gives the same signature for the same key and message, so repeated
    // runs work on identical rows.
    sig.scrub_signature_pqc =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
    return sig;
  }

 private:
  // Fills the 32 bytes with the salt. It is static because the constructor calls it while the
  // members are still being initialised.
  static std::array<std::uint8_t, 32> seed(std::uint8_t salt) {
    std::array<std::uint8_t, 32> s{};
    s.fill(salt);
    return s;
  }
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

// Returns one key per id for the life of the process, so signing and directory lookup agree
// without sharing a fixture. The reference stays valid as more keys are added, because the key is
// held by pointer.
const HybridKey& key_of(const std::string& key_id) {
  static std::map<std::string, std::unique_ptr<HybridKey>> keys;
  auto& slot = keys[key_id];
  // The subscript above has already inserted the slot, so size() counts the new entry and the
  // first key gets salt 11. The salt depends on the order in which ids are first used. The cast
  // keeps salts distinct for the first 256 ids; after that they would repeat.
  if (!slot) slot = std::make_unique<HybridKey>(static_cast<std::uint8_t>(keys.size() + 10));
  return *slot;
}

// Rows, groups and rosters in maps; a read named in `failures` throws that error.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::set<std::string> registered;  // key ids whose records the directory holds
  std::vector<Attestation> attestations;
  std::map<std::string, records::GroupRef> groups;          // by group key id
  std::map<std::string, std::vector<std::string>> rosters;  // by group key id
  std::map<std::string, FederationError> failures;          // by operation or "key:<id>"
  // Filled by lookup_public_key, which is const, hence mutable. Tests compare this list to prove
  // that a signer was skipped before any key was read, something the count alone cannot show.
  mutable std::vector<std::string> key_lookups;

  // Throws a copy of the scripted error and leaves the entry in place, so the same read fails
  // again until the test clears failures.
  void check(const std::string& what) const {
    const auto it = failures.find(what);
    if (it != failures.end()) throw it->second;
  }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Recorded before the failure check and the registration test, so a lookup that throws or
    // finds nothing still appears in the list.
    key_lookups.emplace_back(key_id);
    check("key:" + std::string(key_id));
    if (!registered.contains(std::string(key_id))) return std::nullopt;
    return key_of(std::string(key_id)).record(std::string(key_id));
  }
  // Filters by the attested key and by nothing else. Rows on other actions, with odd envelopes or
  // of other dimensions come back too, and sorting them out is left to the caller under test.
  std::vector<Attestation> list_attestations_for(std::string_view key_id) const override {
    check("list_attestations_for");
    std::vector<Attestation> out;
    for (const Attestation& a : attestations) {
      if (a.attested_key_id == key_id) out.push_back(a);
    }
    return out;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    check("lookup_community");
    return std::nullopt;
  }
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    check("get_attestation");
    for (const Attestation& a : attestations) {
      if (a.attestation_id == id) return a;
    }
    return std::nullopt;
  }
  // The cohort is ignored, so the group "G" can be resolved as family, community or affiliations
  // without being registered again.
  std::optional<records::GroupRef> lookup_group(const records::Cohort&,
                                                std::string_view group_key_id) const override {
    check("lookup_group");
    const auto it = groups.find(std::string(group_key_id));
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  std::vector<records::RosterMember> active_members(records::RosteredCohort,
                                                    std::string_view group_key_id) const override {
    check("active_members");
    std::vector<records::RosterMember> out;
    // at() throws std::out_of_range for a group without a scripted roster, so a test that adds a
    // group has to add its roster as well.
    for (const std::string& key : rosters.at(std::string(group_key_id))) {
      records::RosterMember m;
      m.key_id = key;
      out.push_back(m);
    }
    return out;
  }
};

// A row signed by `by` and co-signed by `cosigners`, over its envelope as it stands.
Attestation signed_by(Attestation a, const std::vector<std::string>& cosigners = {}) {
  // The primary signature belongs to the key that row() stored as scrub_key_id. It covers the
  // envelope and nothing else: co-signatures may be added later without harm, while a change to
  // the envelope invalidates the ones already made.
  const records::ScrubSig primary =
      key_of(a.scrub_key_id).sign(a.scrub_key_id, a.attestation_envelope);
  a.scrub_signature_classical = primary.scrub_signature_classical;
  a.scrub_signature_pqc = primary.scrub_signature_pqc;
  for (const std::string& k : cosigners) {
    // The cosigners sign the same envelope in the given order. Repeated and off-roster ids are
    // allowed, and several tests rely on that.
    a.additional_scrubs.push_back(key_of(k).sign(k, a.attestation_envelope));
  }
  return a;
}

// A signature of the right shape that does not verify: another message's.
records::ScrubSig corrupt(const std::string& key_id) {
  return key_of(key_id).sign(key_id, base::json::Value("something else"));
}

class CosignatureCount : public ::testing::Test {
 protected:
  // z has a known key but is not on roster5_, which separates "valid signer, not a member" from
  // "key the directory does not know".
  void SetUp() override { directory_.registered = {"a", "b", "c", "d", "e", "z"}; }
  ScriptedDirectory directory_;
  const Ids roster5_ = {"a", "b", "c", "d", "e"};
};

// A signer counts when it is on the roster and both signature halves verify over the current
// envelope. The expected lookups pin the order of work: membership and repeats are settled before
// a key is read, so z is not looked up and a second signature by a costs nothing. A signer whose
// signature fails is looked up but left out of the set.
TEST_F(CosignatureCount, CountsDistinctVerifiedRosterMembersOnly) {
  struct Case {
    const char* name;
    std::function<Attestation()> make;
    Ids roster;
    SignerSet expected;
    Ids lookups;
  };
  const std::vector<Case> cases = {
      {"a_corrupt_cosignature_does_not_count",
       [] {
         Attestation d = signed_by(dismissal("d", "a", "o"), {"b"});
         // Carries c's id and c's real key but covers a different message, so it can be rejected
         // only by verifying it.
         d.additional_scrubs.push_back(corrupt("c"));
         return d;
       },
       roster5_, SignerSet{"a", "b"}, Ids{"a", "b", "c"}},
      {"a_key_signing_twice_counts_once_and_is_checked_once",
       [] {
         return signed_by(dismissal("d", "a", "o"), {"a", "b"});
       },
       roster5_, SignerSet{"a", "b"}, Ids{"a", "b"}},
      {"a_valid_signer_off_the_roster_is_not_even_checked",
       [] { return signed_by(dismissal("d", "a", "o"), {"z"}); }, roster5_, SignerSet{"a"},
       Ids{"a"}},
      {"an_empty_roster_counts_nobody_and_checks_nothing",
       [] { return signed_by(dismissal("d", "a", "o"), {"b"}); }, Ids{}, SignerSet{}, Ids{}},
      {"a_missing_post_quantum_half_does_not_count",
       [] {
         Attestation d = signed_by(dismissal("d", "a", "o"), {"b"});
         // The classical half still verifies, yet a is not counted. b is unaffected, because
         // signatures are judged separately.
         d.scrub_signature_pqc.reset();
         return d;
       },
       roster5_, SignerSet{"b"}, Ids{"a", "b"}},
      {"an_envelope_changed_after_signing_counts_nobody",
       [] {
         Attestation d = signed_by(dismissal("d", "a", "o"), {"b"});
         // The edit touches just the grounds, but that text is part of the signed bytes, so the
         // primary signature and the co-signature both stop verifying.
         d.attestation_envelope.as_object().set("grounds", base::json::Value("edited"));
         return d;
       },
       roster5_, SignerSet{}, Ids{"a", "b"}},
  };
  for (const Case& c : cases) {
    // The directory is shared by the rows; without this the lookups of earlier rows would be
    // compared as well.
    directory_.key_lookups.clear();
    const Attestation d = c.make();
    EXPECT_EQ(count_roster_signers(directory_, d, attestation_signers(d), c.roster), c.expected)
        << c.name;
    EXPECT_EQ(directory_.key_lookups, c.lookups) << c.name;
  }
}

// A key that is missing and a key read that fails both leave the signer uncounted, and the check
// goes on to d. This differs from the roster and group reads further down, where a backend error
// ends the call.
TEST_F(CosignatureCount, UnknownKeysAndFailedKeyReadsAreSignersThatDoNotCount) {
  directory_.registered.erase("b");
  directory_.failures.emplace("key:c", FederationError::backend("lookup federation_keys: io"));
  const Attestation d = signed_by(dismissal("d", "a", "o"), {"b", "c", "d"});
  EXPECT_EQ(count_roster_signers(directory_, d, attestation_signers(d), roster5_),
            (SignerSet{"a", "d"}));
}

// Entry 0 is the primary signature and entry i + 1 matches additional_scrubs[i]. The cosigners c
// and b stay in signing order and are not sorted.
TEST_F(CosignatureCount, SignerEntriesArePrimaryThenAdditionalInOrder) {
  const Attestation d = signed_by(dismissal("d", "a", "o"), {"c", "b"});
  const std::vector<SignerEntry> entries = attestation_signers(d);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key_id, "a");
  EXPECT_EQ(entries[0].classical_signature, d.scrub_signature_classical);
  EXPECT_EQ(entries[0].pqc_signature, d.scrub_signature_pqc);
  EXPECT_EQ(entries[1].key_id, "c");
  EXPECT_EQ(entries[2].key_id, "b");
  EXPECT_EQ(entries[2].pqc_signature, d.additional_scrubs[1].scrub_signature_pqc);
}

// The requirement is at least a strict majority, even if the group's protocol asks for less:
// quorum:1/9 over four members still gives 3. quorum:5/9 gives 5, which four members cannot reach.
// founder_only falls back to the majority, while reverse_quorum, weighted, custom and malformed
// texts ask for the whole roster, with a minimum of one for an empty roster.
TEST_F(CosignatureCount, ThresholdOfACosignedRowIsNeverBelowAStrictMajority) {
  struct Case {
    const char* protocol;
    std::size_t roster_size;
    std::uint64_t required;
  };
  const std::vector<Case> cases = {
      {"reverse_quorum:2/9:86400", 4, 4},
      {"reverse_quorum:2/9:86400", 0, 1},
      {"reverse_quorum:xyz", 4, 4},
      {"quorum:1/9", 4, 3},
      {"quorum:5/9", 4, 5},
      {"founder_only", 4, 3},
      {"unanimous", 0, 1},
      {"unanimous", 5, 5},
      {"majority", 5, 3},
      {"weighted:uniform_half", 4, 4},
      {"custom:x", 2, 2},
      {"quorum:3", 4, 4},
  };
  // One row serves all cases. a and b are the first two roster members and z is outside, so the
  // expected signers follow from the roster size alone.
  const Attestation d = signed_by(dismissal("d", "a", "o"), {"b", "z"});
  for (const Case& c : cases) {
    // Takes the first roster_size names of the fixed roster; the sizes in the table must not
    // exceed five.
    const Ids roster(roster5_.begin(),
                     roster5_.begin() + static_cast<std::ptrdiff_t>(c.roster_size));
    const CosignatureTally tally =
        roster_cosign_threshold(directory_, d, attestation_signers(d), roster, c.protocol);
    EXPECT_EQ(tally.required, c.required) << c.protocol << " over " << c.roster_size;
    EXPECT_EQ(tally.roster_size, c.roster_size) << c.protocol;
    const SignerSet expected = c.roster_size >= 2   ? SignerSet{"a", "b"}
                               : c.roster_size == 1 ? SignerSet{"a"}
                                                    : SignerSet{};
    EXPECT_EQ(tally.signers, expected) << c.protocol << " over " << c.roster_size;
    EXPECT_EQ(tally.distinct, expected.size()) << c.protocol;
  }
}

// A family group "G" under reverse_quorum:2/9:86400 with a roster of five; the action "A" by the
// author at kT0, objected to by a and b an hour in.
class ResolveReverseQuorum : public ::testing::Test {
 protected:
  // Tests with several rows call this again to undo what the previous row changed, which is why it
  // clears the containers it fills. It does not touch duty_walk_, so a test that sets one keeps
  // it.
  void SetUp() override {
    directory_.attestations.clear();
    directory_.groups.clear();
    directory_.failures.clear();
    // f and g have keys but are not on the default roster; the case with seven members needs them.
    directory_.registered = {"a", "b", "c", "d", "e", "f", "g"};
    records::GroupRef group;
    group.cohort = RosteredCohort::family;
    group.group_key_id = "G";
    group.consensus_protocol = "reverse_quorum:2/9:86400";
    directory_.groups["G"] = group;
    directory_.rosters["G"] = {"a", "b", "c", "d", "e"};
    Attestation act = row(std::string(kAction), std::string(kAuthor), kT0,
                          base::json::Value(base::json::Object{}));
    // The action attests about another key than its author, so listing by the author does not
    // return it. It has to be found by its id.
    act.attested_key_id = "someone";
    directory_.attestations.push_back(act);
    // The objections carry no signature and still count in the tests below. Signatures come into
    // play for dismissals.
    directory_.attestations.push_back(objection("o-a", "a", kHour));
    directory_.attestations.push_back(objection("o-b", "b", kHour));
  }

  // The default time, two hours in, lies within the one-day window and after both objections.
  ReverseQuorumFold resolve(std::int64_t now = 2 * kHour,
                            RosteredCohort cohort = RosteredCohort::family) {
    return resolve_reverse_quorum(directory_, cohort, "G", kAction, at(now), duty_walk_);
  }

  ScriptedDirectory directory_;
  // Empty by default, in which case the code under test uses its own walk over the same directory.
  DutyHoldersForCommunity duty_walk_;
};

// The full path: the action is found by id, the group gives the policy and roster, and the
// author's rows give the objections. Two objectors meet min(2, 5) = 2, and the standing is
// reversed although the window is still open.
TEST_F(ResolveReverseQuorum, TwoObjectorsReverseTheHeldAction) {
  const ReverseQuorumFold fold = resolve();
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::reversed);
  EXPECT_EQ(fold.counted_objection_ids, (Ids{"o-a", "o-b"}));
  EXPECT_EQ(fold.roster_size, 5u);
  EXPECT_EQ(fold.window_opens_at, kT0);
  EXPECT_EQ(fold.policy, "reverse_quorum:2/9:86400");
}

// An unknown action raises a ReverseQuorumRefusal and not a FederationError, so callers can tell a
// question that cannot be answered from a read that failed.
TEST_F(ResolveReverseQuorum, AnActionThisNodeDoesNotHoldIsRefused) {
  try {
    resolve_reverse_quorum(directory_, RosteredCohort::family, "G", "missing", at(0), duty_walk_);
    FAIL() << "refusal expected";
  } catch (const ReverseQuorumRefusal& e) {
    EXPECT_STREQ(e.what(),
                 "resolve_reverse_quorum: this node holds no attestation \"missing\" — cannot fold a "
                 "brake over an action it has never seen");
  }
}

// None of these conditions is an error; the fold simply reports not_governed. The roster size
// shows how far the lookup got: 5 when the group was found but has no usable reverse_quorum form,
// 0 when there is no group. A lookup the directory does not support is treated like an unknown
// group, and a malformed form like a missing one.
TEST_F(ResolveReverseQuorum, UngovernedGroupsFoldToNotGoverned) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDirectory&)> arrange;
    std::uint64_t roster_size;
  };
  const std::vector<Case> cases = {
      {"majority", [](ScriptedDirectory& d) { d.groups["G"].consensus_protocol = "majority"; }, 5},
      {"no_protocol", [](ScriptedDirectory& d) { d.groups["G"].consensus_protocol.reset(); }, 5},
      {"malformed_form",
       [](ScriptedDirectory& d) {
         d.groups["G"].consensus_protocol = "reverse_quorum:2/9:86400+escalate:60:2";
       },
       5},
      {"unknown_group", [](ScriptedDirectory& d) { d.groups.clear(); }, 0},
      {"group_lookup_not_carried",
       [](ScriptedDirectory& d) {
         d.failures.emplace("lookup_group", FederationError::unsupported("cohort_lookup_group"));
       },
       0},
  };
  for (const Case& c : cases) {
    // Restores the group and clears the failures before the next arrangement is applied; otherwise
    // the rows would build on one another.
    SetUp();
    c.arrange(directory_);
    const ReverseQuorumFold fold = resolve();
    EXPECT_EQ(fold.standing, ReverseQuorumStanding::not_governed) << c.name;
    EXPECT_EQ(fold.required, 0u) << c.name;
    EXPECT_EQ(fold.roster_size, c.roster_size) << c.name;
    EXPECT_EQ(fold.window_closes_at, fold.window_opens_at) << c.name;
    // The member has to be absent, not null or empty, and this includes the malformed form, whose
    // text is not passed on.
    EXPECT_EQ(reverse_quorum_fold_json(fold).find("\"policy\""), std::string::npos) << c.name;
  }
}

// An unsupported read counts as an empty result. With no roster the two objectors are not members,
// so nobody counts and the requirement falls to its minimum of 1. With no listing the roster is
// intact, but there are no objections to count.
TEST_F(ResolveReverseQuorum, ReadsTheDirectoryCannotCarryCountAsEmpty) {
  directory_.failures.emplace("active_members",
                              FederationError::unsupported("cohort_active_members"));
  ReverseQuorumFold fold = resolve();
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::window_open);
  EXPECT_EQ(fold.roster_size, 0u);
  EXPECT_EQ(fold.required, 1u);

  // Without this the roster read would still fail and the second half would see a size of 0 where
  // it expects 5.
  directory_.failures.clear();
  directory_.failures.emplace("list_attestations_for",
                              FederationError::unsupported("list_attestations_for"));
  fold = resolve();
  EXPECT_EQ(fold.standing, ReverseQuorumStanding::window_open);
  EXPECT_EQ(fold.distinct_objectors, 0u);
  EXPECT_EQ(fold.roster_size, 5u);
}

// The counterpart of the unsupported case: a backend error from any of these four reads has to
// reach the caller with its kind and message intact. Folding it to an empty result could present a
// reversed action as one that still stands.
TEST_F(ResolveReverseQuorum, OtherDirectoryErrorsEndTheCallUnchanged) {
  for (const char* op :
       {"get_attestation", "lookup_group", "active_members", "list_attestations_for"}) {
    directory_.failures.clear();
    directory_.failures.emplace(op, FederationError::backend(std::string(op) + " failed"));
    try {
      resolve();
      ADD_FAILURE() << op << ": error expected";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::Backend) << op;
      EXPECT_EQ(std::string(e.what()), "backend: " + std::string(op) + " failed") << op;
    }
  }
}

// Five rows differ from a valid objection in one respect each: envelope not an object, numeric
// action id, unknown dimension version, another attested key, another action. The ballot and the
// dismissal are kept, since the listing gathers all record kinds about the action and the later
// steps separate them.
TEST_F(ResolveReverseQuorum, ListingKeepsOnlyWellFormedRecordsAboutThisAction) {
  Attestation not_object = objection("x-1", "c", kHour);
  not_object.attestation_envelope = base::json::Value("objection:raised:v1");
  Attestation numeric_target = objection("x-2", "c", kHour);
  numeric_target.attestation_envelope.as_object().set("objects_to_attestation_id",
                                                      base::json::Value(5));
  Attestation other_dimension = objection("x-3", "c", kHour);
  other_dimension.attestation_envelope.as_object().set("dimension",
                                                       base::json::Value("objection:raised:v2"));
  Attestation other_subject = objection("x-4", "c", kHour);
  // This row is dropped by the directory already, because the listing asks for the author's key.
  other_subject.attested_key_id = "someone-else";
  directory_.attestations.insert(
      directory_.attestations.end(),
      {not_object, numeric_target, other_dimension, other_subject,
       objection("x-5", "c", kHour, "B"), ballot("b-1", "c", kHour, "o-a", true),
       dismissal("d-1", "c", "o-a")});
  Ids ids;
  for (const Attestation& a : list_objection_records(directory_, kAuthor, kAction)) {
    ids.push_back(a.attestation_id);
  }
  // The records come back in directory order, not sorted by id.
  EXPECT_EQ(ids, (Ids{"o-a", "o-b", "b-1", "d-1"}));
  // The extra rows leave the count at two. The dismissal by c is unsigned, so it falls short of
  // the three signatures a third party needs.
  EXPECT_EQ(resolve().distinct_objectors, 2u);
}

// A dismissal read from the directory takes effect once enough current members have verifiably
// signed it. Lifting o-a leaves one objector of the two required, so window_open means it cleared
// and reversed means it did not. The same three signers are enough for a roster of five, where 3
// are needed, and too few for seven, where 4 are.
TEST_F(ResolveReverseQuorum, DismissalsClearOnVerifiedRosterSignersOfTheRosterOfNow) {
  struct Case {
    const char* name;
    Attestation dismissal;
    Ids roster;
    ReverseQuorumStanding standing;
    Ids dismissed;
  };
  Attestation corrupt_cosigner = signed_by(dismissal("d", "c", "o-a"), {"d"});
  // c and d verify and e does not, which leaves two of the three signatures a roster of five
  // requires.
  corrupt_cosigner.additional_scrubs.push_back(corrupt("e"));
  Attestation unsigned_own = dismissal("d", "a", "o-a");
  // A signature by the right key over another message, with no post-quantum half beside it. The
  // objector's own dismissal needs one signature, but that one has to verify.
  unsigned_own.scrub_signature_classical = corrupt("a").scrub_signature_classical;
  const Ids roster7 = {"a", "b", "c", "d", "e", "f", "g"};
  const std::vector<Case> cases = {
      {"the_objector_alone_lifts_their_own",
       signed_by(dismissal("d", "a", "o-a")),
       {"a", "b", "c", "d", "e"},
       ReverseQuorumStanding::window_open,
       {"o-a"}},
      {"the_objector_needs_a_verifying_signature",
       unsigned_own,
       {"a", "b", "c", "d", "e"},
       ReverseQuorumStanding::reversed,
       {}},
      {"a_third_party_alone_does_not_clear",
       signed_by(dismissal("d", "c", "o-a")),
       {"a", "b", "c", "d", "e"},
       ReverseQuorumStanding::reversed,
       {}},
      {"three_of_five_clear",
       signed_by(dismissal("d", "c", "o-a"), {"d", "e"}),
       {"a", "b", "c", "d", "e"},
       ReverseQuorumStanding::window_open,
       {"o-a"}},
      {"three_of_seven_no_longer_clear",
       signed_by(dismissal("d", "c", "o-a"), {"d", "e"}),
       roster7,
       ReverseQuorumStanding::reversed,
       {}},
      {"a_corrupt_cosignature_leaves_two_of_five",
       corrupt_cosigner,
       {"a", "b", "c", "d", "e"},
       ReverseQuorumStanding::reversed,
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Set after SetUp, which puts the roster of five back.
    directory_.rosters["G"] = c.roster;
    directory_.attestations.push_back(c.dismissal);
    const ReverseQuorumFold fold = resolve();
    EXPECT_EQ(fold.standing, c.standing) << c.name;
    EXPECT_EQ(fold.dismissed_objection_ids, c.dismissed) << c.name;
  }
}

// The duty holder callback is expensive knowledge about a group, so it must be consulted just
// where the answer matters. The test records the calls and varies the cohort and the policy in
// turn.
TEST_F(ResolveReverseQuorum, DutyHoldersAreLookedUpOnlyForCommunitiesUnderAStewardTier) {
  // M is 3, so the two standing objections do not reverse the action, and both get an escalation
  // record.
  directory_.groups["G"].consensus_protocol = "reverse_quorum:3/9:86400+escalate:3600:3";
  std::vector<std::pair<std::string, std::string>> asked;
  duty_walk_ = [&](std::string_view group, std::string_view duty) {
    // Records the group and the duty asked for, which lets the test check the arguments and that
    // one resolve asks once, even with two objections to escalate.
    asked.emplace_back(group, duty);
    return Ids{"c", "d"};
  };

  // A family reads no duty holders: the tier awaits until the deadline, then has nobody.
  ReverseQuorumFold fold = resolve(kDay + kHour - kNs, RosteredCohort::family);
  ASSERT_EQ(fold.escalation.size(), 2u);
  EXPECT_EQ(fold.escalation[0].steward, StewardAnswer::awaiting);
  fold = resolve(kDay + kHour, RosteredCohort::family);
  EXPECT_EQ(fold.escalation[0].steward, StewardAnswer::no_duty_holders);
  EXPECT_EQ(fold.escalation[0].duty_holders, 0u);
  EXPECT_TRUE(asked.empty());

  // Both cohorts take the same path. c and d are neither author nor objector, so both are
  // eligible. They cast no ballot, so at the deadline the tier is silent, in contrast to the
  // family, which has no duty holders at all.
  for (RosteredCohort cohort : {RosteredCohort::community, RosteredCohort::affiliations}) {
    asked.clear();
    fold = resolve(kDay + kHour, cohort);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"G", "moderate"}}));
    ASSERT_EQ(fold.escalation.size(), 2u);
    EXPECT_EQ(fold.escalation[0].steward, StewardAnswer::silent);
    EXPECT_EQ(fold.escalation[0].duty_holders, 2u);
  }

  // Without a steward tier nobody is asked.
  directory_.groups["G"].consensus_protocol = "reverse_quorum:3/9:86400";
  // Drops the call recorded by the last pass of the loop, so the check below speaks for the policy
  // without a tier.
  asked.clear();
  resolve(kHour, RosteredCohort::community);
  EXPECT_TRUE(asked.empty());
}

// An error in the duty walk is passed on and not read as an empty list, which would look the same
// as a group without duty holders and could open the escalated vote. It surfaces even one hour in,
// long before the deadline.
TEST_F(ResolveReverseQuorum, DutyWalkFailuresEndTheCall) {
  directory_.groups["G"].consensus_protocol = "reverse_quorum:3/9:86400+escalate:3600:3";
  duty_walk_ = [](std::string_view, std::string_view) -> Ids {
    throw FederationError::backend("duty walk failed");
  };
  EXPECT_THROW(resolve(kHour, RosteredCohort::community), FederationError);

  // Without a stand-in the admission core's walk reads the same directory: a community it does
  // not hold has no duty holders, and its read failures end the call unchanged.
  duty_walk_ = nullptr;
  const ReverseQuorumFold fold = resolve(kDay + kHour, RosteredCohort::community);
  ASSERT_EQ(fold.escalation.size(), 2u);
  EXPECT_EQ(fold.escalation[0].steward, StewardAnswer::no_duty_holders);
  // The same community that was merely absent a moment ago can now not be read, and the two have
  // to stay distinguishable.
  directory_.failures.emplace("lookup_community", FederationError::backend("community read"));
  try {
    resolve(kHour, RosteredCohort::community);
    FAIL() << "error expected";
  } catch (const FederationError& e) {
    EXPECT_STREQ(e.what(), "backend: community read");
  }
}

// Here the caller supplies the roster, the policy and the action's details, and only the records
// come from the directory. The given roster of three therefore replaces the five members stored
// for "G".
TEST_F(ResolveReverseQuorum, TheRosterLayersQuestionFoldsTheSameWay) {
  // The question holds a pointer to this optional, so it has to live as long as the question is
  // used.
  const std::optional<ReverseQuorumPolicy> p = policy("reverse_quorum:2/9:86400");
  roster::ReverseQuorumQuestion question;
  question.policy = &p;
  question.roster_key_ids = {"a", "b", "c"};
  question.group_key_id = "G";
  question.actor_key_id = kAuthor;
  question.action_id = kAction;
  question.action_at = kT0;
  question.now = at(2 * kHour);
  question.cohort = RosteredCohort::community;
  EXPECT_EQ(fold_reverse_quorum(directory_, question, duty_walk_).standing,
            ReverseQuorumStanding::reversed);

  // Without b on the roster the objection o-b no longer counts. One objector stays below min(2, 2)
  // = 2, so the action is not reversed.
  question.roster_key_ids = {"a", "c"};
  EXPECT_EQ(fold_reverse_quorum(directory_, question, duty_walk_).standing,
            ReverseQuorumStanding::window_open);

  // Given duty holders are used as they are, without a walk.
  const std::optional<ReverseQuorumPolicy> tiered =
      policy("reverse_quorum:2/9:86400+escalate:3600:3");
  question.policy = &tiered;
  // A walk over the directory would find no duty holder here, so a count of one proves that the
  // given list was used. a is the sole objector on this roster, hence one record.
  question.duty_holders = Ids{"c"};
  const ReverseQuorumFold fold = fold_reverse_quorum(directory_, question, duty_walk_);
  ASSERT_EQ(fold.escalation.size(), 1u);
  EXPECT_EQ(fold.escalation[0].duty_holders, 1u);

  // A null pointer means "no policy", just like an empty optional passed to the pure fold.
  question.policy = nullptr;
  EXPECT_EQ(fold_reverse_quorum(directory_, question, duty_walk_).standing,
            ReverseQuorumStanding::not_governed);
}

// The public entries the node's commons routes use: the declaration with its roster, and the
// member count of a co-signed row.
TEST_F(ResolveReverseQuorum, DeclarationAndRosterOfAGovernedGroupOnly) {
  // Yields the parsed policy together with the roster in directory order, or nothing when the
  // group is unknown or uses another protocol.
  const auto governed = cohort_reverse_quorum_policy(directory_, RosteredCohort::family, "G");
  ASSERT_TRUE(governed.has_value());
  EXPECT_EQ(governed->policy.m, 2u);
  EXPECT_EQ(governed->roster, (Ids{"a", "b", "c", "d", "e"}));

  directory_.groups["G"].consensus_protocol = "majority";
  EXPECT_FALSE(cohort_reverse_quorum_policy(directory_, RosteredCohort::family, "G"));
  directory_.groups.clear();
  EXPECT_FALSE(cohort_reverse_quorum_policy(directory_, RosteredCohort::family, "G"));

  // Brings back the governed group that was cleared above. The roster read happens for a governed
  // group, and its backend error has to come through instead of an empty result.
  SetUp();
  directory_.failures.emplace("active_members", FederationError::backend("roster read"));
  EXPECT_THROW(cohort_reverse_quorum_policy(directory_, RosteredCohort::family, "G"),
               FederationError);
}

TEST_F(CosignatureCount, MemberSignaturesCountEachRosterKeyOnce) {
  // The duplicate b, the outsider z and the signature by c that does not verify are combined in
  // one row, so three reasons for not counting are tested together.
  Attestation d = signed_by(dismissal("d", "a", "o"), {"b", "b", "z"});
  d.additional_scrubs.push_back(corrupt("c"));
  // a and b verify and are members; the repeated b, the non-member z and the corrupt c do not
  // add to the count.
  EXPECT_EQ(count_member_signatures(directory_, d, roster5_), 2u);
  // The count depends on the roster passed in, not on who signed first: with z as the sole member
  // its co-signature counts, although the primary signer a is no member.
  EXPECT_EQ(count_member_signatures(directory_, d, Ids{"z"}), 1u);
  EXPECT_EQ(count_member_signatures(directory_, d, Ids{}), 0u);
}

// Reads the cohort and group key from an action's envelope and returns nothing when either is
// unusable. "self" is accepted by rostered_cohort_or_refusal but not here. Envelopes that are not
// objects and keys that are not strings give an empty result as well and do not throw.
TEST(ActionCohort, OnlyTheThreeWordsAndANonEmptyKeyNameACohort) {
  using base::json::Object;
  using base::json::Value;
  // Id, signer and time are fillers; the result is meant to depend on the envelope alone.
  const auto cohort_of = [](Value envelope) { return action_cohort(row("a", "u", kT0, envelope)); };
  const auto named = cohort_of(Object{{"cohort", Value("community")}, {"cohort_key_id", Value("C")}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, RosteredCohort::community);
  EXPECT_EQ(named->second, "C");
  const struct {
    const char* name;
    Value envelope;
  } none[] = {
      {"capital letter", Object{{"cohort", Value("Community")}, {"cohort_key_id", Value("C")}}},
      {"self is never read", Object{{"cohort", Value("self")}, {"cohort_key_id", Value("C")}}},
      {"empty key", Object{{"cohort", Value("family")}, {"cohort_key_id", Value("")}}},
      {"numeric key", Object{{"cohort", Value("family")}, {"cohort_key_id", Value(7)}}},
      {"array envelope", Value(base::json::Array{Value("family")})},
      {"string envelope", Value("family")},
  };
  for (const auto& c : none) EXPECT_FALSE(cohort_of(c.envelope)) << c.name;
}

// Picks one statement per eligible attester: the latest within the cutoff, then the upholding one,
// then the greater id. The rows exercise the steps one at a time, b for the upholding rule, c for
// the id and d for the cutoff.
TEST(LatestStatementByAttester, CutoffInclusiveUpholdingBeatsAndTheGreaterIdWins) {
  using base::json::Object;
  using base::json::Value;
  const auto dim = [](std::string_view d) { return Value(Object{{"dimension", Value(d)}}); };
  const std::vector<Attestation> rows = {
      row("b2", "b", at(kSec), dim(kObjectionUpheld)),
      row("b1", "b", at(kSec), dim(kObjectionOverruled)),  // same instant: the upholding one wins
      row("c1", "c", at(kSec), dim("x")),
      row("c0", "c", at(kSec), dim("x")),                  // neither upholds: greater id wins
      row("d1", "d", at(kSec), dim("x")),
      row("d2", "d", at(kSec + kNs), dim("x")),            // a nanosecond past the cutoff
      row("z9", "z", at(kDay), dim(kObjectionUpheld)),     // not an eligible attester
  };
  // The result points into rows, so rows must stay alive and unchanged while the map is used.
  std::vector<const Attestation*> refs;
  for (const Attestation& a : rows) refs.push_back(&a);
  // Deliberately unsorted, so that the order of the result is seen to come from the map and not
  // from this list. z is missing, which keeps its upholding row out.
  const std::vector<std::string> attesters = {"d", "b", "c"};
  const auto latest = latest_statement_by_attester(refs, attesters, at(kSec));
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest.at("b")->attestation_id, "b2");
  EXPECT_EQ(latest.at("c")->attestation_id, "c1");
  EXPECT_EQ(latest.at("d")->attestation_id, "d1");
  EXPECT_EQ(latest.begin()->first, "b");  // keyed in byte order
  // Without a cutoff the statement one nanosecond later becomes eligible and replaces d1.
  EXPECT_EQ(latest_statement_by_attester(refs, attesters, std::nullopt).at("d")->attestation_id,
            "d2");
  // No attesters or no statements give an empty map; an attester without a statement gets no
  // entry.
  EXPECT_TRUE(latest_statement_by_attester(refs, {}, std::nullopt).empty());
  EXPECT_TRUE(latest_statement_by_attester({}, attesters, std::nullopt).empty());
}

// Statements equal in instant, upholding and id keep their listed order: the last listed one
// is the attester's latest, however many there are.
TEST(LatestStatementByAttester, OfEqualStatementsTheLastListedWins) {
  using base::json::Object;
  using base::json::Value;
  // A hundred rows equal in everything the selection compares; "copy" tells them apart but has no
  // say in the choice. With so many ties, an ordering that does not keep equal elements in place
  // could end on a different row.
  std::vector<Attestation> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back(row("s", "a", at(kSec), Value(Object{{"dimension", Value(kObjectionUpheld)},
                                                         {"copy", Value(std::int64_t{i})}})));
  }
  std::vector<const Attestation*> refs;
  // The pointers are taken after the vector has its final size, since growing it would move the
  // rows.
  for (const Attestation& a : rows) refs.push_back(&a);
  const std::vector<std::string> attesters = {"a"};
  // Compares addresses, because the ids are identical and could not show which copy was chosen.
  EXPECT_EQ(latest_statement_by_attester(refs, attesters, std::nullopt).at("a"), &rows.back());
}

}  // namespace
}  // namespace fenra::federation::governance
