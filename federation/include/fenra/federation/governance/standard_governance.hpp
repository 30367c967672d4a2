#pragma once

// The node's one RosterGovernance: the roster check under the group's consensus protocol, the
// steward binding and "moderate" duty walks of the admission rules, and the reverse-quorum
// fold. Every backend's provided roster operations use this instance, and so does every caller
// outside this library that folds a roster the way the node does (key grant admission, for
// one); it keeps no state, so one shared instance serves every thread.

#include "fenra/federation/roster/roster_governance.hpp"

namespace fenra::federation::governance {

const roster::RosterGovernance& standard_roster_governance() noexcept;

}  // namespace fenra::federation::governance
