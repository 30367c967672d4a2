#pragma once

// The state of the baked trust root as composition reports it at start-up: the seed check's
// posture in the node's boot-state record. A pure conversion; any thread.
//
// The record names the leg and detail of a pre-genesis or unreadable root only: a divergent
// root is reported as Divergent alone (its leg and detail reach the operator in the banner).

#include "fenra/federation/genesis/posture.hpp"
#include "fenra/records/trust_root_boot.hpp"

namespace fenra::server::node::trust_root {

records::TrustRootLeg trust_root_leg(federation::genesis::GenesisLeg leg) noexcept;
records::BakeRefusal bake_refusal(const federation::genesis::PreGenesisReason& reason);
records::TrustRootBootState trust_root_boot_state(
    const federation::genesis::GenesisPosture& posture);

}  // namespace fenra::server::node::trust_root
