#pragma once

// Whether every founder of a trust-root community version may found a trust root at an instant:
// a key record on this node, not node-bearing, and either a current seat of the accord family or
// a human key on which the accord conferred the steward role. The founders are examined in
// member order; the first that fails is the answer. Reads only; directory errors pass unchanged.

#include <optional>
#include <span>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

// `anchors`: the accord-holder seats conferrals verify against; absent means the built-in seed
// (NoConstitutionalRootYet while the build carries none, raised only when a human founder needs
// it). Throws founder_not_conferred, node_bearing_founder or RoleNotAccordConferred.
void check_trust_root_founders(const FederationDirectory& directory,
                               const records::SignedCommunity& version, const base::Instant& at,
                               std::optional<std::span<const std::string>> anchors = std::nullopt);

}  // namespace fenra::federation::founders
