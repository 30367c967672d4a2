// The seed check's posture as the boot state composition logs: each state and each reason why a
// baked root was not adopted, in the record's debug text.

#include "node/trust_root/trust_root_boot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::server::node::trust_root {
namespace {

namespace genesis = federation::genesis;
using Cause = genesis::NotAdoptedCause::Kind;

// Runs a table of postures through trust_root_boot_state and compares the debug_text of each
// result with the whole expected string, so a renamed field, a changed field order or different
// quoting fails just as a wrong value does.
TEST(TrustRootBootState, EachPostureBecomesItsBootState) {
  const struct {
    const char* name;
    genesis::GenesisPosture posture;
    // Raw strings keep the escaping visible: the detail no "charter" row must be logged with a
    // backslash before each inner quote. StoredOlder and EqualVintage print bare, without their
    // empty second member, while Refused prints its own as the refusal field. Divergent drops its
    // detail "altered" along with the leg.
    std::string logged;
  } cases[] = {
      {"entrenched", genesis::Entrenched{}, "Entrenched"},
      {"never seeded",
       genesis::PreGenesis{genesis::GenesisLeg::Canonical, "no \"charter\" row",
                           genesis::NotSeeded{}},
       R"(PreGenesis { leg: Canonical, detail: "no \"charter\" row", reason: NotSeeded })"},
      {"stored root older, held in force",
       genesis::PreGenesis{genesis::GenesisLeg::Delegation, "older",
                           genesis::BakeNotAdopted{{Cause::StoredOlder, ""}, true}},
       R"(PreGenesis { leg: Delegation, detail: "older", reason: BakeNotAdopted { why: StoredOlder, held_root_in_force: true } })"},
      {"same vintage",
       genesis::PreGenesis{genesis::GenesisLeg::Delegation, "same",
                           genesis::BakeNotAdopted{{Cause::EqualVintage, ""}, true}},
       R"(PreGenesis { leg: Delegation, detail: "same", reason: BakeNotAdopted { why: EqualVintage, held_root_in_force: true } })"},
      {"refused by the store",
       genesis::PreGenesis{genesis::GenesisLeg::Family, "x",
                           genesis::BakeNotAdopted{{Cause::Refused, "federation_backend"}, false}},
       R"(PreGenesis { leg: Family, detail: "x", reason: BakeNotAdopted { why: Refused { refusal: "federation_backend" }, held_root_in_force: false } })"},
      // The record's divergent state carries no leg: the banner names it.
      {"divergent", genesis::Divergent{genesis::GenesisLeg::Anchor, "altered"}, "Divergent"},
      {"unreadable", genesis::Unreadable{genesis::GenesisLeg::Community, "read failed"},
       R"(Unreadable { leg: Community, detail: "read failed" })"},
  };
  for (const auto& c : cases) {
    // A failed EXPECT_EQ does not end the loop, so the trace tells which row a mismatch belongs
    // to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records::debug_text(trust_root_boot_state(c.posture)), c.logged);
  }
}

// Checks trust_root_leg directly, because the posture table cannot vouch for Anchor: it appears
// there only in Divergent, whose text shows no leg.
TEST(TrustRootBootState, EveryLegKeepsItsName) {
  // The pairs are written out by hand, so a leg added to the enum goes untested until it gets a
  // row here.
  const struct {
    genesis::GenesisLeg leg;
    records::TrustRootLeg expected;
  } cases[] = {
      {genesis::GenesisLeg::Anchor, records::TrustRootLeg::Anchor},
      {genesis::GenesisLeg::Family, records::TrustRootLeg::Family},
      {genesis::GenesisLeg::Canonical, records::TrustRootLeg::Canonical},
      {genesis::GenesisLeg::Delegation, records::TrustRootLeg::Delegation},
      {genesis::GenesisLeg::Community, records::TrustRootLeg::Community},
  };
  for (const auto& c : cases) EXPECT_EQ(trust_root_leg(c.leg), c.expected);
}

}  // namespace
}  // namespace fenra::server::node::trust_root
