#pragma once

// Whether a community is an authorized substrate infrastructure community: its policy declares
// the infrastructure cohort subkind and its own key record carries the identity type
// "substrate_persist". Such a community's content stays plaintext (no community key is minted
// for it) and it needs no live moderator. Written once over FederationDirectory; reads only.

#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

// False without a read for a community that is not an infrastructure one; otherwise the
// community key's record decides (no record: false). Directory failures propagate unchanged.
bool is_substrate_infrastructure_community(const FederationDirectory& directory,
                                           const records::Community& community);

}  // namespace fenra::federation::founders
