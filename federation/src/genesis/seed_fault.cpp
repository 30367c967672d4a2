/*
 * Builds the fault value that a genesis leg reports and gives it its wording. The constructor is
 * reached here through three factories, one per class, and only the absent one attaches a reason.
 * The class and leg words go both into log fields and into the text that display() assembles, so
 * changing a word changes both outputs.
 */
#include "fenra/federation/genesis/seed_fault.hpp"

#include <utility>

namespace fenra::federation::genesis {

// The switch has no default, so a compiler can warn when a new leg lacks a word. The return after
// it serves values outside the enumeration.
std::string_view leg_word(GenesisLeg leg) noexcept {
  switch (leg) {
    case GenesisLeg::Anchor:
      return "anchor";
    case GenesisLeg::Family:
      return "family";
    case GenesisLeg::Canonical:
      return "canonical";
    case GenesisLeg::Delegation:
      return "delegation";
    case GenesisLeg::Community:
      return "community";
  }
  return "anchor";
}

GenesisSeedFault::GenesisSeedFault(Class fault_class, GenesisLeg leg, std::string detail,
                                   std::optional<PreGenesisReason> reason)
    : class_(fault_class), leg_(leg), detail_(std::move(detail)), reason_(std::move(reason)) {}

// The reason given here is what posture_of later passes on in PreGenesis.
GenesisSeedFault GenesisSeedFault::absent(GenesisLeg leg, std::string detail,
                                          PreGenesisReason reason) {
  return GenesisSeedFault(Class::Absent, leg, std::move(detail), std::move(reason));
}

// Of the three classes, this is the one that makes install_genesis_seed_on_open return an error.
GenesisSeedFault GenesisSeedFault::divergent(GenesisLeg leg, std::string detail) {
  return GenesisSeedFault(Class::Divergent, leg, std::move(detail), std::nullopt);
}

GenesisSeedFault GenesisSeedFault::unreadable(GenesisLeg leg, std::string detail) {
  return GenesisSeedFault(Class::Unreadable, leg, std::move(detail), std::nullopt);
}

std::string_view GenesisSeedFault::class_word() const noexcept {
  switch (class_) {
    case Class::Absent:
      return "absent";
    case Class::Divergent:
      return "divergent";
    case Class::Unreadable:
      return "unreadable";
  }
  return "absent";
}

// "divergent(canonical): <detail>": no blank between the class word and the leg; an open that
// fails on it carries this text after "genesis seed: ".
std::string GenesisSeedFault::display() const {
  std::string out(class_word());
  out += "(";
  out += leg_word(leg_);
  out += "): ";
  out += detail_;
  return out;
}

}  // namespace fenra::federation::genesis
