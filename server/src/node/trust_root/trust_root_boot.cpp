/*
 * Converts the genesis library's posture into the boot-state record, one nested piece at a time.
 * The conversion of the whole posture calls the one for the leg and the one for the reason, and
 * the latter in turn converts the cause of a bake that was not adopted. No state is kept between
 * calls.
 */
#include "node/trust_root/trust_root_boot.hpp"

#include <type_traits>
#include <variant>

namespace fenra::server::node::trust_root {

namespace genesis = federation::genesis;

records::TrustRootLeg trust_root_leg(genesis::GenesisLeg leg) noexcept {
  switch (leg) {
    case genesis::GenesisLeg::Anchor:
      return records::TrustRootLeg::Anchor;
    case genesis::GenesisLeg::Family:
      return records::TrustRootLeg::Family;
    case genesis::GenesisLeg::Canonical:
      return records::TrustRootLeg::Canonical;
    case genesis::GenesisLeg::Delegation:
      return records::TrustRootLeg::Delegation;
    case genesis::GenesisLeg::Community:
      return records::TrustRootLeg::Community;
  }
  // Reached only by a value outside the named legs, since each case above returns. With no default
  // label in the switch, a compiler that warns about unhandled enumerators can point here when a
  // leg is added.
  return records::TrustRootLeg::Anchor;
}

namespace {

records::AdoptionRefusal adoption_refusal(const genesis::NotAdoptedCause& cause) {
  switch (cause.kind) {
    case genesis::NotAdoptedCause::Kind::StoredOlder:
      return records::adoption_refusal::StoredOlder{};
    case genesis::NotAdoptedCause::Kind::EqualVintage:
      return records::adoption_refusal::EqualVintage{};
    case genesis::NotAdoptedCause::Kind::Refused:
      // Refused leaves the switch so that the last return, which keeps the refusal text, also
      // serves a kind outside the enumerators.
      break;
  }
  return records::adoption_refusal::Refused{cause.refusal};
}

}  // namespace

records::BakeRefusal bake_refusal(const genesis::PreGenesisReason& reason) {
  const auto* bake = std::get_if<genesis::BakeNotAdopted>(&reason);
  // get_if gives null when the variant holds another alternative, so every reason except
  // BakeNotAdopted is recorded as NotSeeded.
  if (bake == nullptr) return records::bake_refusal::NotSeeded{};
  return records::bake_refusal::BakeNotAdopted{adoption_refusal(bake->why),
                                               bake->held_root_in_force};
}

records::TrustRootBootState trust_root_boot_state(const genesis::GenesisPosture& posture) {
  namespace s = records::trust_root_boot_state;
  return std::visit(
      [](const auto& state) -> records::TrustRootBootState {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, genesis::Entrenched>) {
          return s::Entrenched{};
        } else if constexpr (std::is_same_v<T, genesis::PreGenesis>) {
          return s::PreGenesis{trust_root_leg(state.leg), state.detail, bake_refusal(state.reason)};
        } else if constexpr (std::is_same_v<T, genesis::Divergent>) {
          return s::Divergent{};
        } else {
          return s::Unreadable{trust_root_leg(state.leg), state.detail};
        }
      },
      posture);
}

}  // namespace fenra::server::node::trust_root
