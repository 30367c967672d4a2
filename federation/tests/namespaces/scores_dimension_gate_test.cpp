// The scores dimension gate under the default policy: each rule in its order, with the kind and
// text of each refusal, and a policy without the version rule.

#include "fenra/federation/namespaces/scores_dimension_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::namespaces {
namespace {

// Folds the gate's answer into one string: empty when the dimension is admitted, otherwise the
// refusal's kind token and its message. One comparison then checks both, and any other exception
// type escapes and fails the test.
std::string outcome(const DimensionAdmissionPolicy& policy, const std::string& dimension,
                    const std::string& identity_type) {
  try {
    policy.check(dimension, identity_type);
    return "";
  } catch (const records::FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
}

TEST(ScoresDimensionGate, EachRuleInItsOrder) {
  struct Case {
    std::string dimension, identity_type, expected;
  };
  // Accord dimensions need the identity type to be exactly accord_holder, so "node,accord_holder"
  // is refused, while detection splits a comma list and ignores the space in it. The order shows
  // in "age_self_declared:level": it has no version segment either, yet the level rule is the one
  // reported. "attestation:hardware_rooted" has no version and is still admitted, and "foo:v1"
  // passes because an unregistered head is no ground for refusal here.
  const std::vector<Case> cases = {
      {"accord:human_dignity:v1", "accord_holder", ""},
      {"accord:human_dignity:v1", "node,accord_holder",
       "federation_accord_dimension_requires_accord_holder: accord:* dimensions require "
       "identity_type=accord_holder (got dimension=\"accord:human_dignity:v1\", attesting "
       "identity_type=\"node,accord_holder\")"},
      {"detection:x:v1", "node, vevorodi_detector", ""},
      {"detection:x:v1", "node",
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"detection:x:v1\" requires identity_type \u2208 [\"vevorodi_detector\"] but got "
       "identity_type=\"node\""},
      // The first matching prefix decides; a later one is not consulted.
      {"detection:correlated_action:x:v1", "vevorodi_detector", ""},
      {"system:load:v1", "substrate_persist", ""},
      {"age_self_declared:level", "node",
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "self_declared_level_reserved (dimension=\"age_self_declared:level\")"},
      {"age_self_declared:level:x", "node",
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "self_declared_level_reserved (dimension=\"age_self_declared:level:x\")"},
      {"age_self_declared:band:adult:v1", "node", ""},
      {"trust:Harmony:v1", "node",
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "morally_charged_stem (dimension=\"trust:Harmony:v1\")"},
      {"attestation:hardware_rooted", "node", ""},
      {"trust:charter", "node",
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "missing_version_segment (dimension=\"trust:charter\")"},
      {"trust:Charter:v1", "node", ""},  // the case refusal is not this gate's
      {"foo:v1", "node", ""},
  };
  for (const Case& c : cases) {
    // Several cases share a dimension or an identity type, so the trace gives both to single out
    // the failing one.
    SCOPED_TRACE(c.dimension + " / " + c.identity_type);
    EXPECT_EQ(outcome(DimensionAdmissionPolicy::default_policy(), c.dimension, c.identity_type),
              c.expected);
  }
}

TEST(ScoresDimensionGate, PolicyWithoutTheVersionRuleAndWithAnEmptyEmitterList) {
  // This is a local copy, so the changes below do not reach the default policy that other tests
  // use.
  DimensionAdmissionPolicy policy = DimensionAdmissionPolicy::default_policy();
  policy.require_version_segment = false;
  // The same dimension and identity are refused under the default policy with
  // missing_version_segment.
  EXPECT_EQ(outcome(policy, "trust:charter", "node"), "");
  // The new rule goes in at the front because the first matching prefix decides. An empty emitter
  // list admits nobody; it does not mean unrestricted.
  policy.reserved_prefix_rules.insert(policy.reserved_prefix_rules.begin(), {"closed:", {}});
  // "closed:x" has no version segment, but that rule is switched off by now, so it cannot be the
  // source of this refusal.
  EXPECT_NE(outcome(policy, "closed:x", "anyone"), "");
}

}  // namespace
}  // namespace fenra::federation::namespaces
