#pragma once

// The keys under which a member's community grants may be held: the member's own key id first,
// then, ascending, every further key of the member whose single live owner is the member. The
// candidates are the member's identity occurrences and the keys its "delegates_to" attestations
// name; a candidate without an owner, owned by another identity, or with two live owners is left
// out. Reads one at a time, no lock; a directory failure propagates unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

std::vector<std::string> member_holder_keys(const FederationDirectory& directory,
                                            std::string_view member_key_id);

}  // namespace fenra::federation::at_rest
