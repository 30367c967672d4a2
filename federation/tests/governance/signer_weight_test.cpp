// The weight one signer carries under a weighted rubric, read off the evaluator's shortfall
// ("{signed} of {threshold} weight") with a threshold no single signer reaches: the signer's
// own key entry when it is a finite number, else its role entry, else the default; an unusable
// role entry ends the search at the default. Beside it, the rank rule by which a membership
// verdict keeps the most severe refusal it met.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "governance/consensus_protocol.hpp"
#include "governance/member_weighting.hpp"

namespace fenra::federation::governance {
namespace {

using membership::kMembershipAcceptanceMismatch;
using membership::kMembershipDeclined;
using membership::kMembershipProposalExpired;
using membership::kMembershipReplyConflict;
using membership::MembershipReasonSlot;

// Every rubric asks for 100 and gives an unnamed signer 0.5.
constexpr std::string_view kRubrics = R"({"rubrics": {
    "key":        {"threshold": 100, "default_weight": 0.5, "weights": {"s": 2}},
    "key_string": {"threshold": 100, "default_weight": 0.5,
                   "weights": {"s": "2", "role:steward": 3}},
    "key_inf":    {"threshold": 100, "default_weight": 0.5,
                   "weights": {"s": 1e400, "role:steward": 3}},
    "role_inf":   {"threshold": 100, "default_weight": 0.5, "weights": {"role:steward": 1e400}},
    "role_obj":   {"threshold": 100, "default_weight": 0.5,
                   "weights": {"role:steward": {"w": 3}, "role:Steward": 9}},
    "role_only":  {"threshold": 100, "default_weight": 0.5, "weights": {"role:steward": 3}},
    "array":      {"threshold": 100, "default_weight": 0.5, "weights": [{"s": 2}]},
    "zero":       {"threshold": 100, "default_weight": 0.5, "weights": {"s": 0}},
    "negative":   {"threshold": 100, "default_weight": 0.5, "weights": {"s": -1}}}})";

TEST(SignerWeight, KeyEntryThenRoleEntryThenTheDefault) {
  const base::json::Value blob = base::json::parse(kRubrics);
  struct Case {
    const char* rubric;
    std::optional<std::string_view> role;
    const char* weight;
  };
  const Case cases[] = {
      {"key", "steward", "2"},
      {"key_string", "steward", "3"},  // a key entry that is no number: the role entry
      {"key_inf", "steward", "3"},     // a key entry beyond the double range: the role entry
      {"role_inf", "steward", "0.5"},  // an unusable role entry ends at the default
      {"role_obj", "steward", "0.5"},
      {"role_obj", "Steward", "9"},  // the role is named exactly
      {"role_only", "steward", "3"},
      {"role_only", std::nullopt, "0.5"},  // no role, no key entry
      {"role_only", "role:steward", "0.5"},
      {"array", "steward", "0.5"},  // weights that are no object name nobody
      {"zero", "steward", "0"},     // answered unchanged, no bound applied
      {"negative", "steward", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rubric) + " / " + std::string(c.role.value_or("(none)")));
    const std::vector<ConsensusMember> members = {{"s", c.role, false}};
    const roster::KeySet signers = {"s"};
    ConsensusInput input;
    const std::string protocol = std::string("weighted:") + c.rubric;
    input.consensus_protocol = protocol;
    input.members = members;
    input.signers = &signers;
    input.policy_blob = &blob;
    const ConsensusOutcome outcome = evaluate_consensus_protocol(input);
    EXPECT_EQ(outcome.kind, ConsensusOutcome::Kind::NotMet);
    EXPECT_EQ(outcome.reason, protocol + ": " + c.weight + " of 100 weight");
  }
}

TEST(SignerWeight, UnderTheUnitWeightingEveryQueryAndEverySignerWeighsOne) {
  const MemberWeighting& unit = unit_member_weight();
  EXPECT_EQ(&unit, &unit_member_weight());  // one shared, stateless instance
  for (const std::string_view key : {"", "s", "role:steward"}) {
    EXPECT_EQ(unit.key_weight(key), 1.0) << key;
    EXPECT_EQ(unit.role_weight(key), 1.0) << key;
  }
  EXPECT_EQ(unit.default_weight(), 1.0);
  for (const ConsensusMember& member :
       {ConsensusMember{"s", std::nullopt}, ConsensusMember{"t", "steward"},
        ConsensusMember{"", "founder", true}}) {
    EXPECT_EQ(weight_of(member, unit), 1.0) << member.key_id;
  }
}

// The rubric weighting answered directly, beside the evaluator's reading above: a key's own
// number, a role's number, and none for what is absent, not a number or not finite.
TEST(SignerWeight, ARubricWeightingAnswersOnlyFiniteNumbers) {
  const base::json::Value weights = base::json::parse(
      R"({"s": 2, "t": "2", "u": 1e400, "role:steward": 3, "role:clerk": null})");
  const RubricWeighting rubric(&weights, 0.5);
  EXPECT_EQ(rubric.key_weight("s"), 2.0);
  EXPECT_EQ(rubric.key_weight("t"), std::nullopt);
  EXPECT_EQ(rubric.key_weight("u"), std::nullopt);
  EXPECT_EQ(rubric.key_weight("steward"), std::nullopt);
  EXPECT_EQ(rubric.role_weight("steward"), 3.0);
  EXPECT_EQ(rubric.role_weight("clerk"), std::nullopt);
  EXPECT_EQ(weight_of(ConsensusMember{"x", "clerk"}, rubric), 0.5);
  EXPECT_EQ(weight_of(ConsensusMember{"s", "steward"}, rubric), 2.0);
  EXPECT_EQ(weight_of(ConsensusMember{"x", "steward"}, rubric), 3.0);
  const base::json::Value array = base::json::Array{};
  EXPECT_EQ(RubricWeighting(&array, 0.25).key_weight("s"), std::nullopt);
  EXPECT_EQ(weight_of(ConsensusMember{"s", std::nullopt}, RubricWeighting(nullptr, 0.25)), 0.25);
}

TEST(RefusalRank, TheFirstOfTheHighestRankStands) {
  struct Case {
    std::vector<std::string_view> noted;
    const char* held;
  };
  const Case cases[] = {
      {{kMembershipDeclined, kMembershipReplyConflict}, "membership_declined"},
      {{kMembershipDeclined, kMembershipProposalExpired, "other"}, "membership_declined"},
      {{kMembershipAcceptanceMismatch, "membership_founding_member_unsigned"},
       "membership_acceptance_mismatch"},
      {{"membership_proposal_unresolved", "membership_founding_member_unsigned"},
       "membership_proposal_unresolved"},
      {{"membership_founding_member_unsigned", kMembershipAcceptanceMismatch},
       "membership_acceptance_mismatch"},
      // Codes are compared whole and by case: near-copies of a listed code rank 1.
      {{"membership_declined ", kMembershipAcceptanceMismatch}, "membership_acceptance_mismatch"},
      {{"Membership_Declined", kMembershipProposalExpired}, "membership_proposal_expired"},
      {{"membership_declined_", "membership_declined"}, "membership_declined"},
      {{kMembershipProposalExpired, "membership_declined "}, "membership_proposal_expired"},
  };
  for (const Case& c : cases) {
    MembershipReasonSlot slot;
    for (std::string_view code : c.noted) slot.note(code);
    EXPECT_EQ(slot.held(), std::optional<std::string>(c.held)) << c.noted.front();
  }
}

}  // namespace
}  // namespace fenra::federation::governance
