#pragma once

// Rules a community supersede runs. The trust-root standing is the liveness evaluation of the
// standing rules; the admission rules of infrastructure communities this node carries only for
// the groups outside their reach: it answers exactly as its own rule does for a group it does
// not govern, and refuses a group it governs with FederationError (backend) "<rule>: ... not
// available on this node yet" until the rule itself is carried.
//
// Reads only; threads: the caller's.

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community {

// The trust-root standing of the stored community at `at` (standing::check_community_liveness).
records::CommunityStanding trust_root_standing(const FederationDirectory& directory,
                                               std::string_view community_key_id,
                                               const base::Instant& at);

// Passes a community whose policy_blob does not declare cohort_subkind "infrastructure".
void check_infrastructure_founders(const FederationDirectory& directory,
                                   const records::SignedCommunity& version);

}  // namespace fenra::federation::community
