#pragma once

// The accord-conferred role tests the chain checks ask, over the one accord co-scrub quorum
// (accord/co_scrub_quorum.hpp): a record in hand is tested without a store read of its own, and
// the seats come from the caller or the built-in seed.
//
// Reads only (the seats' key records); threads: the caller's.

#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

// The record claims `role` on either role surface and its registration scrubs meet the accord's
// co-scrub quorum over `anchors`; a failed verification answers false, never an error.
bool is_anchor_conferred_role(const FederationDirectory& directory,
                              const records::KeyRecord& record, std::string_view role,
                              std::span<const std::string> anchors);

// Whether the member's consent to membership of `community` is the accord's own: the community
// is an infrastructure community (policy_blob cohort_subkind exactly "infrastructure"), the
// member bore a node at `at`, and its key record's registration meets the accord co-scrub
// quorum over the built-in accord-holder seats. A non-infrastructure community answers false
// with nothing read; a short or failing co-scrub answers false. Errors of the node-bearing test
// and of the key lookup propagate.
bool is_accord_admitted_infrastructure_member(const FederationDirectory& directory,
                                              const records::Community& community,
                                              std::string_view member_key_id,
                                              const base::Instant& at);

// The built-in accord-holder seats, or FederationError NoConstitutionalRootYet naming `operation`
// when the build carries none.
std::vector<std::string> require_accord_anchors(std::string_view operation);

}  // namespace fenra::federation::founders
