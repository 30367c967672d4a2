/*
 * Reports how far a directory's genesis seed is in place, using only the verify legs and none of
 * the seeding ones. The legs run in the same order as the install, and the first fault decides the
 * posture; with no fault it is Entrenched.
 */
#include "fenra/federation/genesis/posture.hpp"

#include "fenra/federation/genesis/legs.hpp"

namespace fenra::federation::genesis {

namespace {

GenesisPosture posture_of(const GenesisSeedFault& fault) {
  switch (fault.fault_class()) {
    case GenesisSeedFault::Class::Absent:
      // An absent fault that carries no reason is reported as NotSeeded.
      return PreGenesis{fault.leg(), fault.detail(), fault.reason().value_or(NotSeeded{})};
    case GenesisSeedFault::Class::Divergent:
      return Divergent{fault.leg(), fault.detail()};
    case GenesisSeedFault::Class::Unreadable:
      return Unreadable{fault.leg(), fault.detail()};
  }
  // Reached only for a value outside the listed classes, which is then reported as Unreadable and
  // not as a sound seed.
  return Unreadable{fault.leg(), fault.detail()};
}

}  // namespace

GenesisPosture check_genesis_seed(const FederationDirectory& directory, base::Instant now) {
  LegResult fault = verify_anchor_leg(directory);
  if (!fault) fault = verify_accord_family_leg(directory);
  if (!fault) fault = verify_canonical_leg(directory);
  if (!fault) fault = verify_delegation_leg(directory, now);
  if (!fault) fault = verify_community_leg(directory);
  if (!fault) return Entrenched{};
  return posture_of(*fault);
}

}  // namespace fenra::federation::genesis
