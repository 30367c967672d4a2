/*
 * Runs evaluate_consensus_protocol, is_canonical_form and required_signatures against tables of
 * small rosters and compares the results exactly. A table row becomes an Evaluation, which keeps
 * the key, role and policy texts alive, and its run() assembles the ConsensusInput that refers to
 * them. expect_cases then checks both the outcome kind and the full reason string, so the wording
 * of a shortfall or refusal is pinned along with the decision. The two helpers that take just the
 * protocol text have tables of their own at the end.
 */
#include "governance/consensus_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::federation::governance {
namespace {

using Kind = ConsensusOutcome::Kind;

// One evaluation: the roster as "key[:role][!]" ("!" marks an inactive entry), the signers, an
// optional policy blob as JSON text and the expected outcome.
struct Case {
  // Used in the failure trace; the evaluator does not see it.
  std::string label;
  std::string protocol;
  std::vector<std::string> roster;
  std::vector<std::string> signers;
  // Met with an empty reason is the default, so a passing row can stop after its signers. The
  // reason is compared for Met rows too, which means a satisfied protocol has to return an empty
  // text.
  Kind kind = Kind::Met;
  std::string reason = {};
  std::string blob = {};     // empty: no policy blob
  std::string subkind = {};  // empty: none
  // Picks the direction of a reverse_quorum. With nine members, "reverse_quorum:2/9:86400" is met
  // by one signer when this is true and needs five when it is false.
  bool removal = false;
};

// Owns the texts a ConsensusInput borrows.
struct Evaluation {
  // keys, roles and members run in parallel: entry i of the roster fills index i of all three.
  std::vector<std::string> keys;
  std::vector<std::optional<std::string>> roles;
  // These entries refer to strings held in keys and roles. A copy of an Evaluation would still
  // refer to the strings of the object it was copied from, so build it in place and use it there.
  std::vector<ConsensusMember> members;
  roster::KeySet signers;
  std::optional<base::json::Value> blob;

  explicit Evaluation(const Case& c) : signers(c.signers.begin(), c.signers.end()) {
    for (std::string entry : c.roster) {
      const bool inactive = entry.ends_with('!');
      // The marker has to go before the colon is looked for. "f2:founder!" becomes key f2, role
      // founder, inactive; left in place, the role would read "founder!" and match no founder.
      if (inactive) entry.pop_back();
      const auto colon = entry.find(':');
      // Without a colon, find gives npos and substr(0, npos) takes the whole entry, so "m2" is a
      // key with no role, which differs from a key with an empty role.
      keys.push_back(entry.substr(0, colon));
      roles.push_back(colon == std::string::npos ? std::nullopt
                                                 : std::optional(entry.substr(colon + 1)));
      members.push_back({{}, std::nullopt, inactive});
    }
    // Key and role texts are attached in a second pass because push_back in the first may
    // reallocate the vectors and move their strings. A reference taken to a short string before
    // such a move could dangle.
    for (std::size_t i = 0; i < members.size(); ++i) {
      members[i].key_id = keys[i];
      if (roles[i]) members[i].role = *roles[i];
    }
    // An empty text leaves blob unset, and run() then passes a null pointer. That exercises the
    // "no policy blob" path, which is separate from a blob that lacks the rubric or custom id
    // asked for.
    if (!c.blob.empty()) blob = base::json::parse(c.blob);
  }

  // The input built here refers to this object's members, signers and blob and to texts of the
  // case, so the Evaluation and the Case both have to outlive the call. Pass the same case the
  // Evaluation was built from, or roster and protocol come from different rows.
  ConsensusOutcome run(const Case& c) const {
    ConsensusInput input;
    input.consensus_protocol = c.protocol;
    input.members = members;
    input.signers = &signers;
    // Left unset for an empty text, so the evaluator sees "no subkind" and not a subkind spelled
    // "".
    if (!c.subkind.empty()) input.cohort_subkind = c.subkind;
    input.policy_blob = blob ? &*blob : nullptr;
    input.removal = c.removal;
    return evaluate_consensus_protocol(input);
  }
};

// Evaluates the rows independently with non-fatal expectations, so one wrong row does not hide the
// ones after it. The trace adds label and protocol to a failure, which would otherwise show the
// same source line for every row.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " [" + c.protocol + "]");
    const Evaluation evaluation(c);
    const ConsensusOutcome outcome = evaluation.run(c);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

// The sizes sit on both sides of a strict majority: two of four is exactly half and falls short,
// three of five passes, and nine needs five.
const std::vector<std::string> kFour = {"a", "b", "c", "d"};
const std::vector<std::string> kFive = {"a", "b", "c", "d", "e"};
const std::vector<std::string> kNine = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};

// The case tables below are laid out one case per line or two; the formatter would put every
// field of a case on its own line.
// clang-format off

TEST(ConsensusProtocol, NoEligibleSignerIsNotMetBeforeTheFormIsRead) {
  // Eligible signers are counted before the protocol text is interpreted. "quorum:4/3" is
  // malformed and yields Unevaluable in the next test, where an eligible member signs, but here it
  // gives NotMet because nobody eligible did. The reason quotes the protocol unchanged together
  // with the number of eligible members, not the number of signers.
  expect_cases({
      {"empty roster", "majority", {}, {"a"}, Kind::NotMet,
       "no signer is an eligible member (0 eligible under majority)"},
      {"nobody signed", "quorum:2/3", {"a", "b", "c"}, {}, Kind::NotMet,
       "no signer is an eligible member (3 eligible under quorum:2/3)"},
      {"strangers only", "unanimous", {"a", "b", "c"}, {"x", "y"}, Kind::NotMet,
       "no signer is an eligible member (3 eligible under unanimous)"},
      {"malformed form, no signer", "quorum:4/3", {"a", "b", "c"}, {"x"}, Kind::NotMet,
       "no signer is an eligible member (3 eligible under quorum:4/3)"},
      {"unknown form, no signer", "bogus", {"a", "b", "c"}, {}, Kind::NotMet,
       "no signer is an eligible member (3 eligible under bogus)"},
  });
}

// Forms that count heads. M of a quorum is absolute: "quorum:2/5" is met by both members of a
// roster of two, and M = 0 still takes one signature. M and N must fit 32 bits, so 4294967296
// (2^32) is refused; a leading plus parses and a minus does not. Words match exactly, with neither
// case folding nor trimming. The inactive flag does not stop a founder from satisfying
// founder_only here, since no infrastructure subkind is given.
TEST(ConsensusProtocol, CountingForms) {
  expect_cases({
      {"majority half is short", "majority", kFour, {"a", "b"}, Kind::NotMet,
       "majority: 2 of 4 signed, more than half needed"},
      {"majority strict", "majority", kFive, {"a", "c", "e"}, Kind::Met},
      {"strangers do not count", "majority", kFour, {"a", "b", "x", "y"}, Kind::NotMet,
       "majority: 2 of 4 signed, more than half needed"},
      {"unanimous short", "unanimous", {"a", "b", "c"}, {"a", "c"}, Kind::NotMet,
       "unanimous: 2 of 3 signed"},
      {"unanimous all", "unanimous", {"a", "b", "c"}, {"a", "b", "c", "x"}, Kind::Met},
      {"founder_only by a member", "founder_only", {"a:founder", "b:member"}, {"b"}, Kind::NotMet,
       "founder_only: no signer is an active founder"},
      {"founder_only ignores inactive flag", "founder_only", {"a:founder!", "b"}, {"a"},
       Kind::Met},
      {"quorum:0/3 needs one", "quorum:0/3", {"a", "b", "c"}, {"b"}, Kind::Met},
      {"quorum M is absolute", "quorum:2/5", {"a", "b"}, {"a", "b"}, Kind::Met},
      {"quorum shortfall", "quorum:3/5", kFive, {"a", "b"}, Kind::NotMet,
       "quorum: 2 of 3 signatures"},
      {"quorum leading plus", "quorum:+2/+5", kFive, {"a", "b"}, Kind::Met},
      {"quorum without slash", "quorum:3", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:3"},
      {"quorum N zero", "quorum:2/0", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:2/0"},
      {"quorum M above N", "quorum:4/3", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:4/3"},
      {"quorum beyond 32 bits", "quorum:1/4294967296", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:1/4294967296"},
      {"quorum minus sign", "quorum:-1/3", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:-1/3"},
      {"case matters", "Majority", kFive, {"a"}, Kind::Unevaluable,
       "Majority is not a canonical consensus_protocol form"},
      {"no trimming", " majority", kFive, {"a"}, Kind::Unevaluable,
       " majority is not a canonical consensus_protocol form"},
      {"reverse_quorum without colon", "reverse_quorum", kFive, {"a"}, Kind::Unevaluable,
       "reverse_quorum is not a canonical consensus_protocol form"},
  });
}

// Under the infrastructure subkind the eligible set shrinks to active founders before the form is
// applied, which changes both the signers counted and the size they are measured against. Two of
// three founders are a majority although they are two of four roster entries, which would fall
// short.
TEST(ConsensusProtocol, InfrastructureCountsOnlyActiveFounders) {
  // One active founder, one inactive founder, one member and one entry without a role, so f1 alone
  // is eligible for infrastructure. Under "regional" the same list lets f2 and m1 meet quorum:2/3,
  // inactive flag and missing founder role notwithstanding.
  const std::vector<std::string> roster = {"f1:founder", "f2:founder!", "m1:member", "m2"};
  expect_cases({
      {"members and inactive founder add nothing", "quorum:2/3", roster,
       {"f1", "f2", "m1", "m2"}, Kind::NotMet, "quorum: 1 of 2 signatures", "", "infrastructure"},
      {"no active founder", "quorum:2/3", {"f2:founder!", "m1:member"}, {"f2", "m1"},
       Kind::NotMet, "no signer is an eligible member (0 eligible under quorum:2/3)", "",
       "infrastructure"},
      {"majority of eligible founders", "majority",
       {"f1:founder", "f3:founder", "f4:founder", "m1"}, {"f1", "f3"}, Kind::Met, "", "",
       "infrastructure"},
      {"other subkinds count everyone", "quorum:2/3", roster, {"f2", "m1"}, Kind::Met, "", "",
       "regional"},
      // Met only because eligibility stays narrowed in the sub-forms: one signing founder of one
      // eligible is unanimous, where three of four roster entries would not be.
      {"custom sub-forms keep eligibility", "custom:c", roster, {"f1", "m1", "m2"}, Kind::Met, "",
       R"({"custom": {"c": {"all_of": [{"quorum": 1}, {"majority": 0}, {"unanimous": 0}]}}})",
       "infrastructure"},
  });
}

// A removal is met by one eligible signer. An addition needs the larger of M and a strict
// majority: nine members with M = 2 need 5, three members with M = 4 need max(4, 2) = 4. The form
// is validated for both directions: M of at least one and not above N, and an escalation suffix
// with a floor of three or more. A malformed text is Unevaluable even for a removal that one
// signature would carry.
TEST(ConsensusProtocol, ReverseQuorum) {
  expect_cases({
      {"removal acts at once", "reverse_quorum:2/9:86400", kNine, {"a"}, Kind::Met, "", "", "",
       true},
      {"addition needs strict majority", "reverse_quorum:2/9:86400", kNine, {"a"}, Kind::NotMet,
       "reverse_quorum addition: 1 of 5 signatures"},
      {"addition with majority", "reverse_quorum:2/9:86400", kNine, {"a", "b", "c", "d", "e"},
       Kind::Met},
      {"m above the majority", "reverse_quorum:4/5:60", {"a", "b", "c"}, {"a", "b"},
       Kind::NotMet, "reverse_quorum addition: 2 of 4 signatures"},
      {"escalation accepted", "reverse_quorum:2/9:86400+escalate:60:3", kNine, {"a"}, Kind::Met,
       "", "", "", true},
      {"m zero", "reverse_quorum:0/3:60", kFive, {"a"}, Kind::Unevaluable,
       "malformed reverse_quorum form reverse_quorum:0/3:60", "", "", true},
      {"m above n", "reverse_quorum:4/3:60", kFive, {"a"}, Kind::Unevaluable,
       "malformed reverse_quorum form reverse_quorum:4/3:60"},
      {"floor below three", "reverse_quorum:2/9:86400+escalate:60:2", kFive, {"a"},
       Kind::Unevaluable, "malformed reverse_quorum form reverse_quorum:2/9:86400+escalate:60:2",
       "", "", true},
      {"escalation without floor", "reverse_quorum:2/9:86400+escalate:60", kFive, {"a"},
       Kind::Unevaluable, "malformed reverse_quorum form reverse_quorum:2/9:86400+escalate:60"},
      {"prefix alone", "reverse_quorum:", kFive, {"a"}, Kind::Unevaluable,
       "malformed reverse_quorum form reverse_quorum:"},
  });
}

TEST(ConsensusProtocol, WeightedForms) {
  // Rubrics named after the rule they probe. Exactly one of threshold and threshold_fraction may
  // be present, and a fraction must lie in 0 to 1. An absolute threshold of 0 is refused, while a
  // fraction of 0 is allowed and met by one signer of weight 1. 1e400 is valid JSON but exceeds a
  // double, and is refused like a non-positive threshold. The declared uniform_half asks for 100,
  // so a pass at two of four shows that the built-in rule wins over the declaration.
  const std::string rubric = R"({"rubrics": {
      "both": {"threshold": 1, "threshold_fraction": 0.5},
      "neither": {"weights": {}},
      "wide": {"threshold_fraction": 1.5},
      "zero": {"threshold": 0},
      "frac0": {"threshold_fraction": 0, "default_weight": 1},
      "half": {"threshold_fraction": 0.5, "default_weight": 2, "weights": {"a": 4}},
      "priced": {"threshold": 3, "default_weight": 0.5,
                 "weights": {"a": 2.5, "role:founder": 10, "b": "x", "role:steward": "y"}},
      "negative": {"threshold": 1, "weights": {"a": -2, "b": 2}},
      "huge": {"threshold": 1e400},
      "uniform_half": {"threshold": 100},
      "notobject": 7}})";
  // Covers the weight lookup order of "priced": the key id first, then "role:" plus the role, then
  // default_weight, skipping values that are not numbers. c and d both end at the default, 0.5 +
  // 0.5 = 1 of 3, while b reaches 10 through its founder role. The built-in uniform half rounds up
  // instead: half of five members is 2.5, so 3 is required.
  const std::vector<std::string> roster = {"a:founder", "b:founder", "c:steward", "d"};
  expect_cases({
      {"uniform half of four", "weighted:uniform_half", kFour, {"a", "b"}, Kind::Met},
      {"uniform half short", "weighted:uniform_half", kFour, {"a"}, Kind::NotMet,
       "weighted:uniform_half: 1 of 2 weight"},
      {"uniform half rounds up", "weighted:uniform_half", kFive, {"a", "b"}, Kind::NotMet,
       "weighted:uniform_half: 2 of 3 weight"},
      {"uniform half ignores a declared rubric", "weighted:uniform_half", kFour, {"a", "b"},
       Kind::Met, "", rubric},
      {"family has no rubrics", "weighted:x", kFour, {"a"}, Kind::Unevaluable,
       "weighted:x is not declared in the group record's policy_blob.rubrics"},
      {"undeclared rubric", "weighted:x", kFour, {"a"}, Kind::Unevaluable,
       "weighted:x is not declared in the group record's policy_blob.rubrics", rubric},
      {"empty rubric name", "weighted:", kFour, {"a"}, Kind::Unevaluable,
       "weighted: is not declared in the group record's policy_blob.rubrics", rubric},
      {"both thresholds", "weighted:both", kFour, {"a"}, Kind::Unevaluable,
       "weighted:both must declare exactly one of threshold / threshold_fraction (0..=1)", rubric},
      {"no threshold", "weighted:neither", kFour, {"a"}, Kind::Unevaluable,
       "weighted:neither must declare exactly one of threshold / threshold_fraction (0..=1)",
       rubric},
      {"rubric not an object", "weighted:notobject", kFour, {"a"}, Kind::Unevaluable,
       "weighted:notobject must declare exactly one of threshold / threshold_fraction (0..=1)",
       rubric},
      {"fraction above one", "weighted:wide", kFour, {"a"}, Kind::Unevaluable,
       "weighted:wide must declare exactly one of threshold / threshold_fraction (0..=1)", rubric},
      {"threshold zero", "weighted:zero", kFour, {"a"}, Kind::Unevaluable,
       "weighted:zero threshold must be positive", rubric},
      {"threshold beyond the double range", "weighted:huge", kFour, {"a"}, Kind::Unevaluable,
       "weighted:huge threshold must be positive", rubric},
      {"fraction zero, positive weight", "weighted:frac0", kFour, {"a"}, Kind::Met, "", rubric},
      // total 4 + 2 + 2 + 2 = 10, threshold 5
      {"fraction of total", "weighted:half", kFour, {"b", "c"}, Kind::NotMet,
       "weighted:half: 4 of 5 weight", rubric},
      {"fraction met", "weighted:half", kFour, {"a", "b"}, Kind::Met, "", rubric},
      // a: key id 2.5 over role 10; b: key string -> role:founder 10; c: role string -> 0.5
      {"key weight over role weight", "weighted:priced", roster, {"a"}, Kind::NotMet,
       "weighted:priced: 2.5 of 3 weight", rubric},
      {"string key weight falls back to role", "weighted:priced", roster, {"b"}, Kind::Met, "",
       rubric},
      {"string role weight falls back to default", "weighted:priced", roster, {"c", "d"},
       Kind::NotMet, "weighted:priced: 1 of 3 weight", rubric},
      {"negative weights count", "weighted:negative", {"a", "b"}, {"a", "b"}, Kind::NotMet,
       "weighted:negative: 0 of 1 weight", rubric},
  });
}

// Expression trees read from policy_blob.custom. Children are taken in order and evaluation stops
// early: any_of ends at the first child that is met or unevaluable, all_of at the first shortfall.
// The order inside the arrays is therefore part of what these cases test.
TEST(ConsensusProtocol, CustomExpressions) {
  // Wraps a quorum leaf in nine any_of arrays, which puts it at depth 9 with the root at depth 0.
  // The variant with eight wrappers is the deepest accepted tree, so the pair pins the limit from
  // both sides.
  std::string nine = R"({"quorum": 1})";
  for (int i = 0; i < 9; ++i) nine = R"({"any_of": [)" + nine + "]}";
  std::string eight = R"({"quorum": 1})";
  for (int i = 0; i < 8; ++i) eight = R"({"any_of": [)" + eight + "]}";
  // Each id isolates one rule. In any_bogus five signatures meet the first child and the unknown
  // node is not reached; with one signature it is, and the result is Unevaluable. In all_stops the
  // majority fails first, so the unknown node after it has no effect. -1 and 2.5 fail the shape
  // check of the quorum node, while 4294967296 passes as an integer and is refused later, when it
  // is read as a quorum form.
  const std::string blob = R"({"rubrics": {"r": {"threshold": 2}}, "custom": {
      "any_bogus": {"any_of": [{"quorum": 5}, {"bogus": 1}]},
      "all_empty": {"all_of": []},
      "any_scalar": {"any_of": 3},
      "neg": {"quorum": -1},
      "frac": {"quorum": 2.5},
      "wide": {"quorum": 4294967296},
      "stewards": {"role": {"name": "steward", "min": 2}},
      "steward0": {"role": {"name": "steward", "min": 0}},
      "badrole": {"role": {"name": 1, "min": 1}},
      "badweight": {"weighted": 3},
      "weighted": {"weighted": "r"},
      "founder": {"founder": null},
      "twokeys": {"quorum": 1, "majority": 0},
      "scalar": 5,
      "last_not_met": {"any_of": [{"quorum": 3}, {"role": {"name": "x", "min": 1}}]},
      "all_stops": {"all_of": [{"majority": 0}, {"bogus": 1}]},
      "nine": )" + nine + R"(, "eight": )" + eight + "}}";
  // Holds a single steward, so a role node with min 2 stops at 1 of 2 when a and b sign. A min of
  // 0 is raised to 1, which b meets and a does not. Rubric r declares neither weights nor a
  // default, so a signer weighs 0 against its threshold of 2.
  const std::vector<std::string> roster = {"a:founder", "b:steward", "c", "d", "e"};
  expect_cases({
      {"family has no custom", "custom:x", kFive, {"a"}, Kind::Unevaluable,
       "custom:x is not declared in the group record's policy_blob.custom"},
      {"undeclared id", "custom:x", kFive, {"a"}, Kind::Unevaluable,
       "custom:x is not declared in the group record's policy_blob.custom", blob},
      {"first met child decides", "custom:any_bogus", kFive, {"a", "b", "c", "d", "e"},
       Kind::Met, "", blob},
      {"unevaluable child ends any_of", "custom:any_bogus", kFive, {"a"}, Kind::Unevaluable,
       "unknown custom expression node bogus", blob},
      {"empty all_of", "custom:all_empty", kFive, {"a"}, Kind::Unevaluable,
       "all_of takes a non-empty array", blob},
      {"any_of of a scalar", "custom:any_scalar", kFive, {"a"}, Kind::Unevaluable,
       "any_of takes a non-empty array", blob},
      {"negative quorum", "custom:neg", kFive, {"a"}, Kind::Unevaluable,
       "quorum takes an absolute integer M", blob},
      {"fractional quorum", "custom:frac", kFive, {"a"}, Kind::Unevaluable,
       "quorum takes an absolute integer M", blob},
      {"quorum beyond 32 bits", "custom:wide", kFive, {"a"}, Kind::Unevaluable,
       "malformed quorum form quorum:4294967296/4294967296", blob},
      {"role shortfall", "custom:stewards", roster, {"a", "b"}, Kind::NotMet,
       "role steward: 1 of 2 signatures", blob},
      {"role min zero needs one", "custom:steward0", roster, {"b"}, Kind::Met, "", blob},
      {"role min zero, none", "custom:steward0", roster, {"a"}, Kind::NotMet,
       "role steward: 0 of 1 signatures", blob},
      {"role shape", "custom:badrole", roster, {"a"}, Kind::Unevaluable,
       "role takes {\"name\": r, \"min\": M}", blob},
      {"weighted shape", "custom:badweight", roster, {"a"}, Kind::Unevaluable,
       "weighted takes a rubric name", blob},
      {"weighted node uses the rubric", "custom:weighted", roster, {"a"}, Kind::NotMet,
       "weighted:r: 0 of 2 weight", blob},
      {"founder node", "custom:founder", roster, {"b"}, Kind::NotMet,
       "founder_only: no signer is an active founder", blob},
      {"two keys", "custom:twokeys", roster, {"a"}, Kind::Unevaluable,
       "a custom expression node is an object with exactly one key", blob},
      {"scalar node", "custom:scalar", roster, {"a"}, Kind::Unevaluable,
       "a custom expression node is an object with exactly one key", blob},
      {"any_of keeps the last shortfall", "custom:last_not_met", roster, {"a"}, Kind::NotMet,
       "role x: 0 of 1 signatures", blob},
      {"all_of stops at a shortfall", "custom:all_stops", roster, {"a"}, Kind::NotMet,
       "majority: 1 of 5 signed, more than half needed", blob},
      {"leaf at depth 8", "custom:eight", roster, {"a"}, Kind::Met, "", blob},
      {"leaf at depth 9", "custom:nine", roster, {"a"}, Kind::Unevaluable,
       "custom expression nests deeper than 8", blob},
  });
}

TEST(ConsensusProtocol, CustomQuorumNodeUsesTheEligibleCountAsN) {
  // N = max(M, E, 1): with 5 eligible members M = 3 reads as quorum:3/5; M = 7 as quorum:7/7,
  // still well formed and simply not reached.
  const std::string three = R"({"custom": {"q": {"quorum": 3}}})";
  // With N fixed at the five eligible members this would read quorum:7/5, which is malformed
  // because M exceeds N. Raising N to 7 turns the case into an ordinary shortfall, 3 of 7.
  const std::string seven = R"({"custom": {"q": {"quorum": 7}}})";
  expect_cases({
      {"short of M", "custom:q", kFive, {"a", "b"}, Kind::NotMet, "quorum: 2 of 3 signatures",
       three},
      {"M reached", "custom:q", kFive, {"a", "b", "c"}, Kind::Met, "", three},
      {"M above the roster", "custom:q", kFive, {"a", "b", "c"}, Kind::NotMet,
       "quorum: 3 of 7 signatures", seven},
  });
}

// Canonical is a matter of syntax alone. "custom:x" and "weighted:x" qualify without a blob that
// declares x, although evaluating them without one is Unevaluable; an empty name after the colon
// does not qualify. 4294967295, the largest 32-bit value, is the last number accepted, and
// trailing or leading blanks are not stripped.
TEST(ConsensusProtocol, CanonicalForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"founder_only", true},           {"unanimous", true},
      {"majority", true},               {"quorum:0/3", true},
      {"quorum:+2/3", true},            {"quorum:3/3", true},
      {"quorum:4294967295/4294967295", true},
      {"quorum:3", false},              {"quorum:2/0", false},
      {"quorum:4/3", false},            {"quorum:1/4294967296", false},
      {"quorum:/3", false},             {"quorum:1/3 ", false},
      {"reverse_quorum:2/9:86400", true},
      {"reverse_quorum:2/9:86400+escalate:172800:3", true},
      {"reverse_quorum:2/9:86400+escalate:60:2", false},
      {"reverse_quorum:0/3:60", false}, {"reverse_quorum:2/9", false},
      {"weighted:uniform_half", true},  {"weighted:x", true},
      {"weighted:", false},             {"custom:x", true},
      {"custom:", false},               {"Majority", false},
      {" majority", false},             {"", false},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(is_canonical_form(text), canonical) << text;
  }
}

// Translates a form and a roster size into a head count. Majority is size / 2 + 1, so 4 and 5 both
// give 3. A reverse_quorum gives the larger of that and M: over nine members M = 2 yields 5 and M
// = 6 yields 6. The result is at least one, even for an empty roster, and may exceed the roster,
// as with quorum:3/5 over one member.
TEST(ConsensusProtocol, RequiredSignatures) {
  // An empty optional covers two situations: a malformed or unknown text, and a valid form whose
  // demand cannot be given as a number of signatures, such as founder_only, weighted and custom.
  const std::vector<std::tuple<std::string, std::size_t, std::optional<std::size_t>>> cases = {
      {"majority", 4, 3},          {"majority", 5, 3},
      {"majority", 0, 1},          {"unanimous", 0, 1},
      {"unanimous", 7, 7},         {"quorum:0/5", 9, 1},
      {"quorum:3/5", 1, 3},        {"quorum:4/3", 9, std::nullopt},
      {"reverse_quorum:2/9:86400", 9, 5},
      {"reverse_quorum:6/9:86400", 9, 6},
      {"reverse_quorum:0/9:86400", 9, std::nullopt},
      {"founder_only", 3, std::nullopt},
      {"weighted:uniform_half", 4, std::nullopt},
      {"custom:x", 4, std::nullopt},
      {"bogus", 4, std::nullopt},
  };
  for (const auto& [text, size, expected] : cases) {
    EXPECT_EQ(required_signatures(text, size), expected) << text << " over " << size;
  }
}

// clang-format on

}  // namespace
}  // namespace fenra::federation::governance
