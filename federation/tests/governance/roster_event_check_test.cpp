/*
 * Runs check_roster_event over tables of small rosters and proposed changes, then lets the roster
 * fold apply the same check to a series of events. Each table row is written in a compact string
 * notation, which state_of and event_of turn into the state and event that expect_cases judges,
 * comparing both refusal code and message. The tables cover consensus counting, the changes that
 * skip it, delegated signers, the last-founder rule and the screening of infrastructure founders.
 * The closing test shows that a refused event leaves no trace in the roster that later events are
 * counted against.
 */
#include "governance/roster_event_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/roster/roster_fold.hpp"

namespace fenra::federation::governance {
namespace {

using roster::BearingWindow;
using roster::FoldState;
using roster::InfrastructureFounders;
using roster::KeySet;
using roster::RosterEntry;
using roster::RosterEventAuthority;
using roster::RosterPolicy;
using roster::RosterRefusal;

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Shared by event_of and the founder-screen windows, so moving this instant also moves which
// windows cover the judged event.
const base::Instant kEventAt = at("2026-03-01T00:00:00Z");

// A state entry as "key[:role][!]", "!" marking an inactive entry.
FoldState state_of(const std::vector<std::string>& entries) {
  FoldState state;
  // Taken by value because the marker is cut off in place. The "!" has to go before the colon is
  // looked up: "g:founder!" becomes key g with role "founder", where otherwise the role would be
  // "founder!" and match nothing.
  for (std::string entry : entries) {
    const bool inactive = entry.ends_with('!');
    if (inactive) entry.pop_back();
    const auto colon = entry.find(':');
    // Without a colon, find gives npos and substr(0, npos) keeps the whole text as the key. The
    // role is then nullopt, which is different from an empty role; "a:" would give the latter.
    records::RosterMember member{entry.substr(0, colon), at("2026-01-01T00:00:00Z"),
                                 colon == std::string::npos
                                     ? std::nullopt
                                     : std::optional<std::string>(entry.substr(colon + 1))};
    state.entries.emplace(member.key_id, RosterEntry{!inactive, member});
  }
  return state;
}

// One change under judgement: its member, kind and signer evidence.
struct Change {
  // The tables fill these fields by position, so a new field belongs at the end with a default. A
  // row that needs authorized must also spell out delegated, as in {"x", "member", true, {"x"},
  // {}, {"a"}}.
  std::string key;
  std::optional<std::string> role;
  bool addition = false;
  std::vector<std::string> signers;
  std::vector<std::string> delegated = {};
  // Not part of the event: expect_cases hands these keys to the check as a separate argument, and
  // event_of ignores them.
  std::vector<std::string> authorized = {};
};

RosterEventAuthority event_of(const Change& change) {
  RosterEventAuthority event;
  event.member = {change.key, kEventAt, change.role};
  event.signer_key_ids = KeySet(change.signers.begin(), change.signers.end());
  event.delegated_founder_key_ids = KeySet(change.delegated.begin(), change.delegated.end());
  event.effective_at = kEventAt;
  // The flag comes from the row and is not derived from the role. That lets a row describe a
  // demotion, which arrives as an addition for a key already in the roster with a lesser role or
  // none.
  event.is_widening = change.addition;
  return event;
}

struct Case {
  std::string label;
  std::string protocol;
  std::vector<std::string> state;
  Change change;
  std::string code;  // empty: accepted
  std::string detail;
  // Left out by most rows; the screen test sets it to "infrastructure", which changes who is
  // eligible to sign.
  std::optional<std::string> subkind = std::nullopt;
  std::string blob = {};
};

void expect_cases(const std::vector<Case>& cases, const InfrastructureFounders& screen) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<base::json::Value> blob;
    // An empty text leaves the optional unset, so the policy gets a null blob pointer instead of a
    // parsed empty document.
    if (!c.blob.empty()) blob = base::json::parse(c.blob);
    RosterPolicy policy;
    policy.consensus_protocol = c.protocol;
    policy.infrastructure_founders = &screen;
    policy.cohort_subkind = c.subkind;
    // The policy keeps raw pointers to the blob and the screen. Both are declared outside it and
    // outlive the call below; parsing into a temporary here would leave the pointer dangling.
    policy.policy_blob = blob ? &*blob : nullptr;
    const KeySet authorized(c.change.authorized.begin(), c.change.authorized.end());

    // State and event are rebuilt for each row, so no row can influence the next one and rows may
    // be reordered freely.
    const std::optional<RosterRefusal> refusal =
        check_roster_event(policy, state_of(c.state), event_of(c.change), authorized);
    if (c.code.empty()) {
      // The streamed operands are evaluated only when the expectation fails, which means a refusal
      // is present, so dereferencing it here is fine.
      EXPECT_FALSE(refusal.has_value()) << refusal->code << ": " << refusal->message;
    } else {
      // Must be an ASSERT, since the next lines dereference the refusal. On failure it returns
      // from this helper, so the remaining rows of the table are not run; the trace label tells
      // which row stopped it.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->code, c.code);
      EXPECT_EQ(refusal->message, c.detail);
    }
  }
}

void expect_cases(const std::vector<Case>& cases) {
  expect_cases(cases, roster::no_infrastructure_founders());
}

const std::vector<std::string> kThree = {"a", "b", "c"};

// The case tables below keep one case to a line or two; the formatter would put every field of a
// case on its own line.
// clang-format off

TEST(RosterEventCheck, ConsensusStepRefusals) {
  // The refusal code depends on who signed. If a signer has no entry in the state, a shortfall is
  // roster_authority_not_established; if all signers have entries, even inactive ones such as d,
  // it is roster_consensus_insufficient. The counts ignore both kinds: {a, x} and {a, d} each give
  // 1 of 3, where a majority needs 2. In the rubric row c alone carries weight 3 against a
  // threshold of 3, so one signature is enough.
  expect_cases({
      {"met", "majority", kThree, {"x", "member", true, {"a", "b"}}, "", ""},
      {"a stranger among the signers", "majority", kThree, {"x", "member", true, {"a", "x"}},
       "roster_authority_not_established", "majority: 1 of 3 signed, more than half needed"},
      {"empty state", "majority", {}, {"x", "member", true, {"x"}},
       "roster_authority_not_established",
       "no signer is an eligible member (0 eligible under majority)"},
      {"every signer known", "majority", kThree, {"x", "member", true, {"a"}},
       "roster_consensus_insufficient", "majority: 1 of 3 signed, more than half needed"},
      {"an inactive former member is established", "majority", {"a", "b", "c", "d!"},
       {"x", "member", true, {"a", "d"}}, "roster_consensus_insufficient",
       "majority: 1 of 3 signed, more than half needed"},
      {"unevaluable form", "weighted:x", kThree, {"x", "member", true, {"a", "b", "c"}},
       "roster_consensus_unevaluable",
       "weighted:x is not declared in the group record's policy_blob.rubrics"},
      {"not a canonical form", "two thirds", kThree, {"x", "member", true, {"a"}},
       "roster_consensus_unevaluable", "two thirds is not a canonical consensus_protocol form"},
      {"rubric of the policy blob", "weighted:r", kThree, {"x", "member", true, {"c"}}, "", "",
       std::nullopt, R"({"rubrics": {"r": {"threshold": 3, "weights": {"c": 3}}}})"},
      {"reverse quorum removal acts at once", "reverse_quorum:2/9:86400", kThree,
       {"c", std::nullopt, false, {"a"}}, "", ""},
      {"reverse quorum addition counts", "reverse_quorum:2/9:86400", kThree,
       {"x", "member", true, {"a"}}, "roster_consensus_insufficient",
       "reverse_quorum addition: 1 of 2 signatures"},
  });
}

// Every form over one folded roster: f, m1, m2, m3 active (four candidates); g and old are
// inactive entries and so no candidates, though still keys of the state.
TEST(RosterEventCheck, EachFormOverTheFoldedRoster) {
  // Signers g and old count towards nothing but still have entries, so their rows expect the
  // insufficient code, not the unestablished one. The founder_only row for g reports 4 eligible:
  // candidates are the active members of whatever role, and the founder role is tested afterwards.
  const std::vector<std::string> state = {"f:founder", "g:founder!", "m1:member", "m2:member",
                                          "m3", "old!"};
  // The custom form needs both parts. Signers f and m1 bring a founder and two signatures; m1 and
  // m2 reach the quorum but lack a founder, so the refusal carries the message of the part that
  // failed. The reverse quorum addition over these four candidates expects 3 signatures, and 2
  // over three candidates above, in both cases the smallest number over half.
  const std::string blob = R"({
      "rubrics": {"r": {"threshold_fraction": 0.5, "default_weight": 1,
                        "weights": {"role:founder": 3}}},
      "custom": {"c": {"all_of": [{"founder": 0}, {"quorum": 2}]}}})";
  // The change itself stays fixed, a new member x, so the rows differ only in protocol and
  // signers.
  auto add = [](std::vector<std::string> signers) {
    return Change{"x", "member", true, std::move(signers)};
  };
  expect_cases({
      {"founder_only met", "founder_only", state, add({"f"}), "", ""},
      {"founder_only by members", "founder_only", state, add({"m1", "m2"}),
       "roster_consensus_insufficient", "founder_only: no signer is an active founder"},
      {"an inactive founder is no candidate", "founder_only", state, add({"g"}),
       "roster_consensus_insufficient",
       "no signer is an eligible member (4 eligible under founder_only)"},
      {"unanimous met", "unanimous", state, add({"f", "m1", "m2", "m3"}), "", ""},
      {"unanimous short", "unanimous", state, add({"f", "m1", "m2", "old"}),
       "roster_consensus_insufficient", "unanimous: 3 of 4 signed"},
      {"majority met", "majority", state, add({"f", "m1", "m2"}), "", ""},
      {"majority short", "majority", state, add({"f", "m1"}), "roster_consensus_insufficient",
       "majority: 2 of 4 signed, more than half needed"},
      {"quorum met", "quorum:2/9", state, add({"m1", "m3"}), "", ""},
      {"quorum short", "quorum:2/9", state, add({"m1"}), "roster_consensus_insufficient",
       "quorum: 1 of 2 signatures"},
      {"reverse quorum addition short", "reverse_quorum:1/9:60", state, add({"f", "m1"}),
       "roster_consensus_insufficient", "reverse_quorum addition: 2 of 3 signatures"},
      {"reverse quorum removal", "reverse_quorum:1/9:60", state,
       {"m3", std::nullopt, false, {"f"}}, "", ""},
      {"uniform half met", "weighted:uniform_half", state, add({"f", "m1"}), "", ""},
      {"uniform half short", "weighted:uniform_half", state, add({"f"}),
       "roster_consensus_insufficient", "weighted:uniform_half: 1 of 2 weight"},
      // total weight 3 + 1 + 1 + 1 = 6, threshold 3
      {"rubric met by the founder", "weighted:r", state, add({"f"}), "", "", std::nullopt, blob},
      {"rubric short", "weighted:r", state, add({"m1", "m2"}), "roster_consensus_insufficient",
       "weighted:r: 2 of 3 weight", std::nullopt, blob},
      {"custom met", "custom:c", state, add({"f", "m1"}), "", "", std::nullopt, blob},
      {"custom short", "custom:c", state, add({"m1", "m2"}), "roster_consensus_insufficient",
       "founder_only: no signer is an active founder", std::nullopt, blob},
      {"custom undeclared", "custom:d", state, add({"f", "m1"}), "roster_consensus_unevaluable",
       "custom:d is not declared in the group record's policy_blob.custom", std::nullopt, blob},
  });
}

TEST(RosterEventCheck, ChangesThatNeedNoConsensus) {
  // The protocol is unanimous throughout, so an accepted row cannot have passed by counting.
  // Signing for oneself waives the count only for a removal: c signing its own addition still
  // yields 1 of 3. In the last row x is a stranger to the state, and the non-empty authorized set
  // alone carries the change.
  expect_cases({
      {"nobody signed", "unanimous", kThree, {"c", std::nullopt, false, {}}, "", ""},
      {"nobody signed an addition", "unanimous", kThree, {"x", "member", true, {}}, "", ""},
      {"a member signs its own departure", "unanimous", kThree,
       {"c", std::nullopt, false, {"c"}}, "", ""},
      {"self-signed addition still counts", "unanimous", kThree, {"c", "member", true, {"c"}},
       "roster_consensus_insufficient", "unanimous: 1 of 3 signed"},
      {"an authorization was already accepted", "unanimous", kThree,
       {"x", "member", true, {"x"}, {}, {"a"}}, "", ""},
  });
}

TEST(RosterEventCheck, DelegatedFoundersCountAsSigners) {
  // Direct and delegated signers are counted together: a plus delegate b makes 2 of 3, which is
  // over half, while a alone is 1 of 3.
  expect_cases({
      {"delegate completes the majority", "majority", {"a:founder", "b:founder", "c"},
       {"x", "member", true, {"a"}, {"b"}}, "", ""},
      {"without the delegate", "majority", {"a:founder", "b:founder", "c"},
       {"x", "member", true, {"a"}}, "roster_consensus_insufficient",
       "majority: 1 of 3 signed, more than half needed"},
      // A delegate signing for a founder's removal is not the founder signing its departure.
      {"no self-departure through a delegate", "unanimous", {"a:founder", "b:founder", "c"},
       {"b", std::nullopt, false, {"a"}, {"b"}}, "roster_consensus_insufficient",
       "unanimous: 2 of 3 signed"},
  });
}

TEST(RosterEventCheck, LastFounderRule) {
  // The number counts active members left after the change, here only m.
  const std::string detail_one = "removing or demoting f would leave 1 member(s) and no founder";
  // This rule is applied after consensus and holds even where consensus was waived, as the
  // unsigned, self-signed and authorized removals show. The demotion rows use quorum:1/2 so that
  // f's own signature satisfies consensus and the refusal can only come from this rule. It does
  // not apply when nobody active would remain, or when the key is not an active founder; the role
  // is compared exactly, so "Founder" does not count.
  expect_cases({
      {"unsigned removal of the only founder", "majority", {"f:founder", "m"},
       {"f", std::nullopt, false, {}}, "roster_last_founder", detail_one},
      {"self-signed removal of the only founder", "majority", {"f:founder", "m"},
       {"f", std::nullopt, false, {"f"}}, "roster_last_founder", detail_one},
      {"authorized removal of the only founder", "majority", {"f:founder", "m"},
       {"f", std::nullopt, false, {"m"}, {}, {"m"}}, "roster_last_founder", detail_one},
      {"demotion to member", "quorum:1/2", {"f:founder", "m"}, {"f", "member", true, {"f"}},
       "roster_last_founder", detail_one},
      {"demotion to no role", "quorum:1/2", {"f:founder", "m"}, {"f", std::nullopt, true, {"f"}},
       "roster_last_founder", detail_one},
      {"founder role again", "quorum:1/2", {"f:founder", "m"}, {"f", "founder", true, {"f"}},
       "", ""},
      {"the last active member may leave", "majority", {"f:founder", "gone!"},
       {"f", std::nullopt, false, {"f"}}, "", ""},
      {"another founder remains", "majority", {"f:founder", "g:founder", "m"},
       {"f", std::nullopt, false, {}}, "", ""},
      {"an inactive founder does not remain", "majority", {"f:founder", "g:founder!", "m", "n"},
       {"f", std::nullopt, false, {}}, "roster_last_founder",
       "removing or demoting f would leave 2 member(s) and no founder"},
      {"a removed key without entry", "majority", {"f:founder", "m"},
       {"z", std::nullopt, false, {}}, "", ""},
      {"an inactive founder's removal", "majority", {"f:founder!", "m"},
       {"f", std::nullopt, false, {}}, "", ""},
      {"a role of another spelling is no founder", "majority", {"f:Founder", "m"},
       {"f", std::nullopt, false, {}}, "", ""},
      {"consensus refusal comes first", "unanimous", {"f:founder", "m", "n"},
       {"f", std::nullopt, false, {"m"}}, "roster_consensus_insufficient",
       "unanimous: 1 of 3 signed"},
  });
}

TEST(RosterEventCheck, TheFounderScreenAtTheEventInstant) {
  InfrastructureFounders screen;
  // Screened whatever the instant of the event, unlike the keys listed under windows.
  screen.always.insert("node");
  // Half-open: "covering" is screened at kEventAt, "ended"'s window closes exactly at it.
  screen.windows["covering"] = {BearingWindow{at("2026-02-01T00:00:00Z"), std::nullopt}};
  screen.windows["ended"] = {BearingWindow{at("2026-02-01T00:00:00Z"), kEventAt}};
  const std::optional<std::string> infra = "infrastructure";
  // Screening removes founder standing, not membership: when f leaves, node and m are still
  // counted as 2 members but no founder remains. In the infrastructure cohort only unscreened
  // founders are eligible, so of the four signers f, node, covering and m just f counts, giving 1
  // of 2. Without that subkind node's signature counts like any other.
  expect_cases({
      {"a screened founder leaves freely", "majority", {"node:founder", "m"},
       {"node", std::nullopt, false, {}}, "", ""},
      {"a window covering the instant screens", "majority", {"covering:founder", "m"},
       {"covering", std::nullopt, false, {}}, "", ""},
      {"a window ended at the instant does not", "majority", {"ended:founder", "m"},
       {"ended", std::nullopt, false, {}}, "roster_last_founder",
       "removing or demoting ended would leave 1 member(s) and no founder"},
      {"a screened founder is no remaining founder", "majority",
       {"f:founder", "node:founder", "m"}, {"f", std::nullopt, false, {}}, "roster_last_founder",
       "removing or demoting f would leave 2 member(s) and no founder"},
      {"screened founders are not eligible in infrastructure", "quorum:2/3",
       {"f:founder", "node:founder", "covering:founder", "m"},
       {"x", "founder", true, {"f", "node", "covering", "m"}}, "roster_consensus_insufficient",
       "quorum: 1 of 2 signatures", infra},
      {"a founder whose window ended is eligible", "quorum:2/3",
       {"f:founder", "ended:founder", "m"}, {"x", "founder", true, {"f", "ended"}}, "", "",
       infra},
      {"only screened founders sign", "quorum:1/3", {"f:founder", "node:founder"},
       {"x", "founder", true, {"node"}}, "roster_consensus_insufficient",
       "no signer is an eligible member (1 eligible under quorum:1/3)", infra},
      {"other cohorts count screened keys", "quorum:2/3", {"f:founder", "node:founder", "m"},
       {"x", "member", true, {"f", "node"}}, "", ""},
  }, screen);
}

// clang-format on

// The fold applies what the check admits and drops what it refuses.
class CheckOnlyGovernance : public roster::RosterGovernance {
 public:
  std::optional<RosterRefusal> check_roster_event(
      const RosterPolicy& policy, const FoldState& state,
      const RosterEventAuthority& event) const override {
    // The namespace qualifier is required: an unqualified call would find this member function
    // first and recurse without end. No authorized keys are passed, so each event has to stand on
    // its own signers.
    return governance::check_roster_event(policy, state, event);
  }
  // This and the overrides below exist to make the class concrete. They throw so that a fold which
  // starts consulting them fails the test instead of running on an invented answer.
  bool is_steward_bound(const FederationDirectory&, std::string_view) const override {
    throw std::logic_error("not asked by the fold");
  }
  std::vector<std::string> duty_holders_through(const FederationDirectory&, std::string_view,
                                                std::string_view,
                                                const base::Instant&) const override {
    throw std::logic_error("not asked by the fold");
  }
  std::vector<std::string> duty_holders_through_within(const FederationDirectory&, std::string_view,
                                                       std::string_view,
                                                       const std::vector<roster::TenureInterval>&,
                                                       const base::Instant&) const override {
    throw std::logic_error("not asked by the fold");
  }
  roster::ReverseQuorumStanding fold_reverse_quorum(
      const FederationDirectory&, const roster::ReverseQuorumQuestion&) const override {
    throw std::logic_error("not asked by the fold");
  }
};

TEST(RosterEventCheck, TheFoldKeepsOnlyAdmittedChanges) {
  const std::vector<records::RosterMember> members = {
      {"f", at("2026-01-01T00:00:00Z"), "founder"},
      {"m", at("2026-01-01T00:00:00Z"), "member"},
      {"n", at("2026-01-01T00:00:00Z"), "member"},
  };
  // event_of stamps kEventAt on everything, so both the effective time and the joining time are
  // replaced with the event's own.
  auto change = [](std::string key, std::optional<std::string> role, bool addition,
                   std::vector<std::string> signers, const char* when) {
    RosterEventAuthority e =
        event_of({std::move(key), std::move(role), addition, std::move(signers)});
    e.effective_at = at(when);
    e.member.joined_at = e.effective_at;
    return e;
  };
  // Each event is judged against the roster left by those before it. Because x is dropped, y's two
  // signatures are 2 of 3 and pass; had x been admitted they would be 2 of 4, not more than half.
  // After n leaves, f, m and y are active and all sign for g, whose founder role then lets the
  // unsigned removal of f through.
  const std::vector<RosterEventAuthority> events = {
      change("f", std::nullopt, false, {"f"}, "2026-02-01T00:00:00Z"),  // last founder: dropped
      change("x", "member", true, {"f", "x"}, "2026-02-02T00:00:00Z"),  // stranger: dropped
      change("y", "member", true, {"f", "m"}, "2026-02-03T00:00:00Z"),  // majority: applied
      change("n", std::nullopt, false, {"n"}, "2026-02-04T00:00:00Z"),  // own departure
      change("g", "founder", true, {"f", "m", "y"}, "2026-02-05T00:00:00Z"),  // applied
      change("f", std::nullopt, false, {}, "2026-02-06T00:00:00Z"),           // g remains: applied
  };
  RosterPolicy policy;
  policy.consensus_protocol = "majority";
  const CheckOnlyGovernance governance;

  const auto active =
      roster::active_roster_at(members, policy, events, at("2026-03-01T00:00:00Z"), governance);
  std::vector<std::string> keys;
  for (const records::RosterMember& m : active) keys.push_back(m.key_id);
  // The comparison includes order: g is expected ahead of y although y joined two days earlier, so
  // the result does not follow joining time.
  EXPECT_EQ(keys, (std::vector<std::string>{"m", "g", "y"}));

  // Midway, the founder's own early departure stays dropped and the others' changes stand.
  const auto earlier =
      roster::active_roster_at(members, policy, events, at("2026-02-04T12:00:00Z"), governance);
  // At this instant n's departure of the same day is already in effect, while g's addition and f's
  // removal still lie ahead, so f remains the only founder.
  keys.clear();
  for (const records::RosterMember& m : earlier) keys.push_back(m.key_id);
  EXPECT_EQ(keys, (std::vector<std::string>{"f", "m", "y"}));
}

}  // namespace
}  // namespace fenra::federation::governance
