/*
 * Writes the genesis seed into a directory leg by leg and verifies each leg before starting on the
 * next: anchor, family, canonical, delegation, community. An empty LegResult means success, and
 * the first fault stops the sequence, so no leg is written on top of one that failed. The variant
 * for opening a store also writes the accord-holder rows, which the sequence itself only verifies.
 * It returns an error text for a divergent fault alone; an absent or unreadable seed is logged and
 * the open goes on.
 */
#include "fenra/federation/genesis/install.hpp"

#include <string>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

namespace {

// The open's own events (this warning and the accord-holder seed write's) are the engine's,
// whichever backend opens.
constexpr std::string_view kLogTarget = "fenra_persist::engine";

}  // namespace

LegResult install_genesis_seed(const FederationDirectory& directory, base::Instant now) {
  if (LegResult fault = verify_anchor_leg(directory)) return fault;
  if (LegResult fault = seed_accord_family(directory)) return fault;
  if (LegResult fault = verify_accord_family_leg(directory)) return fault;
  if (LegResult fault = seed_canonical_servers(directory)) return fault;
  if (LegResult fault = verify_canonical_leg(directory)) return fault;
  if (LegResult fault = seed_delegation_rows(directory, now)) return fault;
  if (LegResult fault = verify_delegation_leg(directory, now)) return fault;
  if (LegResult fault = seed_canonical_community(directory)) return fault;
  return verify_community_leg(directory);
}

std::optional<std::string> install_genesis_seed_on_open(
    const FederationDirectory& directory, const std::function<void()>& write_accord_holder_seed) {
  LegResult fault = verify_anchor_leg(directory);
  // A divergent anchor is left untouched: neither the holder rows nor any later leg is written.
  // Absent and unreadable go on, because a new store has no anchor until the holder rows are
  // written.
  if (!fault || fault->fault_class() != GenesisSeedFault::Class::Divergent) {
    if (compiled_genesis_seeds()) write_accord_holder_seed();
    // Replaces the first result, so an anchor that was absent before the holder write does not
    // count as a fault if it verifies now.
    fault = install_genesis_seed(directory, base::Instant::now());
  }
  if (!fault) return std::nullopt;
  if (fault->fault_class() == GenesisSeedFault::Class::Divergent) {
    return "genesis seed: " + fault->display();
  }
  // The posture is pre-genesis whether the root is missing or could not be read; `fault` tells
  // the two apart.
  base::log::warn(kLogTarget, kPreGenesisBootWarning,
                  {{"posture", std::string("pre_genesis")},
                   {"leg", std::string(leg_word(fault->leg()))},
                   {"fault", std::string(fault->class_word())},
                   {"detail", fault->detail()}});
  return std::nullopt;
}

}  // namespace fenra::federation::genesis
