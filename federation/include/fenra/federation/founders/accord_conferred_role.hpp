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

// The built-in accord-holder seats, or FederationError NoConstitutionalRootYet naming `operation`
// when the build carries none.
std::vector<std::string> require_accord_anchors(std::string_view operation);

}  // namespace fenra::federation::founders
