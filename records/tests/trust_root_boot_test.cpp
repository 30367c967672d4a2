/*
 * Pins the exact debug text of trust-root verdicts and boot states by comparing it with literal
 * strings. Both tests run a table of cases through the single-line form of debug_text, then check
 * the indented form, chosen by a second argument of true, and a few enumerator names through
 * debug_name. The tables compare whole strings, so a change in field order, spacing, quoting or
 * nesting fails them.
 */
#include "fenra/records/trust_root_boot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::records {
namespace {

// Leaves charter_quorum, halt_latched, bounded_until and holders_hardware_attested at their
// defaults, which the first case expects to print as None, None, None and false. Returned by
// value, so a test can alter its copy without affecting other cases.
TrustRootVerdict sample_verdict() {
  TrustRootVerdict v;
  v.edge_exists = true;
  v.root_self_declares = true;
  v.charter_has_recovery = false;
  // Printed inside Some(...) without quotes, unlike a holder's refusal, which is quoted.
  v.last_drill_at = "2026-01-01T00:00:00Z";
  v.drill_freshness = DrillFreshness::Yellow;
  v.valid = true;
  v.root_kind = RootKind::Community;
  // Between them the two holders show class, layer_b and refusal both set and unset: k1 has only a
  // class, k2 only the other two.
  v.holders_hardware = {
      HolderHardware{"k1", HardwareClass::TpmDiscrete, true, std::nullopt, std::nullopt},
      HolderHardware{"k2", std::nullopt, false, true, "not attested"}};
  return v;
}

TEST(TrustRootVerdictDebug, PrintsTheTwelveFieldsInOrderWithOrWithoutACharterQuorum) {
  TrustRootVerdict with_quorum = sample_verdict();
  // Three different numbers, so two swapped fields would show in the text: 2 distinct holders, 3
  // required, a roster of 5.
  with_quorum.charter_quorum = CharterQuorum{2, 3, 5};
  // A latch set to false must print Some(false), distinct from the None of a latch that was never
  // set.
  with_quorum.halt_latched = false;
  with_quorum.bounded_until = "2027-01-01T00:00:00Z";
  struct Case {
    const char* name;
    TrustRootVerdict verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no quorum, nothing latched or bounded", sample_verdict(),
       "TrustRootVerdict { edge_exists: true, root_self_declares: true, charter_has_recovery: "
       "false, last_drill_at: Some(2026-01-01T00:00:00Z), drill_freshness: Yellow, halt_latched: "
       "None, valid: true, root_kind: Community, charter_quorum: None, holders_hardware: "
       "[HolderHardware { key_id: \"k1\", class: Some(TpmDiscrete), layer_a: true, layer_b: "
       "None, refusal: None }, HolderHardware { key_id: \"k2\", class: None, layer_a: false, "
       "layer_b: Some(true), refusal: Some(\"not attested\") }], holders_hardware_attested: "
       "false, bounded_until: None }"},
      {"a quorum, latched false, bounded", with_quorum,
       "TrustRootVerdict { edge_exists: true, root_self_declares: true, charter_has_recovery: "
       "false, last_drill_at: Some(2026-01-01T00:00:00Z), drill_freshness: Yellow, halt_latched: "
       "Some(false), valid: true, root_kind: Community, charter_quorum: Some(CharterQuorum { "
       "distinct_holders: 2, required: 3, roster_size: 5 }), holders_hardware: [HolderHardware { "
       "key_id: \"k1\", class: Some(TpmDiscrete), layer_a: true, layer_b: None, refusal: None "
       "}, HolderHardware { key_id: \"k2\", class: None, layer_a: false, layer_b: Some(true), "
       "refusal: Some(\"not attested\") }], holders_hardware_attested: false, bounded_until: "
       "Some(2027-01-01T00:00:00Z) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.verdict), c.text) << c.name;

  // The indented form puts four spaces before each field, a comma after the last one too, and no
  // newline after the closing brace.
  EXPECT_EQ(debug_text(CharterQuorum{2, 3, 5}, true),
            "CharterQuorum {\n    distinct_holders: 2,\n    required: 3,\n    roster_size: 5,\n}");
  // Yellow and Community already appear in the table's text; these calls reach enumerators it
  // doesn't.
  EXPECT_EQ(debug_name(DrillFreshness::Green), "Green");
  EXPECT_EQ(debug_name(DrillFreshness::Red), "Red");
  EXPECT_EQ(debug_name(RootKind::Key), "Key");
  EXPECT_EQ(debug_name(RootKind::Family), "Family");

  // No holders: an empty list.
  TrustRootVerdict holderless = sample_verdict();
  holderless.holders_hardware.clear();
  EXPECT_NE(debug_text(holderless).find("holders_hardware: [], "), std::string::npos);
  EXPECT_EQ(debug_name(HardwareClass::ExternalSecureElement), "ExternalSecureElement");
}

TEST(TrustRootBootStateDebug, EachStateAndRefusalPrintsInTheStandardForm) {
  namespace s = trust_root_boot_state;
  namespace b = bake_refusal;
  namespace a = adoption_refusal;
  struct Case {
    TrustRootBootState state;
    std::string text;
  };
  // A value without fields prints as its bare name, one with fields gets braces, and this holds at
  // every depth: reason, then why, then refusal. Quotes inside a detail are escaped, and an empty
  // detail still prints as a pair of quotes.
  const std::vector<Case> cases = {
      {s::Entrenched{}, "Entrenched"},
      {s::Divergent{}, "Divergent"},
      {s::PreGenesis{TrustRootLeg::Family, "no family row", b::NotSeeded{}},
       "PreGenesis { leg: Family, detail: \"no family row\", reason: NotSeeded }"},
      {s::PreGenesis{TrustRootLeg::Anchor, "held \"v2\"", b::BakeNotAdopted{a::StoredOlder{}, true}},
       "PreGenesis { leg: Anchor, detail: \"held \\\"v2\\\"\", reason: BakeNotAdopted { why: "
       "StoredOlder, held_root_in_force: true } }"},
      {s::PreGenesis{TrustRootLeg::Delegation, "",
                     b::BakeNotAdopted{a::Refused{"bad signature"}, false}},
       "PreGenesis { leg: Delegation, detail: \"\", reason: BakeNotAdopted { why: Refused { "
       "refusal: \"bad signature\" }, held_root_in_force: false } }"},
      {s::PreGenesis{TrustRootLeg::Community, "x", b::BakeNotAdopted{a::EqualVintage{}, true}},
       "PreGenesis { leg: Community, detail: \"x\", reason: BakeNotAdopted { why: EqualVintage, "
       "held_root_in_force: true } }"},
      {s::Unreadable{TrustRootLeg::Canonical, "read failed"},
       "Unreadable { leg: Canonical, detail: \"read failed\" }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.state), c.text);

  // A reason without fields stays on its own field's line even in the indented form.
  EXPECT_EQ(debug_text(TrustRootBootState{s::PreGenesis{TrustRootLeg::Family, "d", b::NotSeeded{}}},
                       true),
            "PreGenesis {\n    leg: Family,\n    detail: \"d\",\n    reason: NotSeeded,\n}");
  EXPECT_EQ(debug_name(AdoptScrubOutcome::Upgraded), "Upgraded");
  EXPECT_EQ(debug_name(AdoptScrubOutcome::AlreadyAdopted), "AlreadyAdopted");
}

}  // namespace
}  // namespace fenra::records
