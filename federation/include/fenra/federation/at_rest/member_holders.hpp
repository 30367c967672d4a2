#pragma once

// The keys that belong to a community member and to nobody else: the keys under which the
// member's community grants may be held, and so the keys a re-wrap for the member must know of.
// The member's own key id comes first, always, then ascending every device the directory ties
// to the member alone. A device candidate is an identity occurrence of the member (as stored,
// revoked or not) or a node whose single live owner is the member (nodes_owned_by); it is kept
// only when no key but the member holds an owner binding to it and no occurrence row places it
// under an identity other than the member or itself. Those two tests read every stored row and
// judge no liveness: a lapsed, withdrawn or revoked claim by anyone else still keeps it out.
//
// Reads one at a time in a fixed order (the member's occurrences, its owned nodes, then per
// candidate its attestations and, when it passed, its occurrence rows), no lock, nothing kept;
// a directory failure propagates unchanged and nothing partial is returned.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

std::vector<std::string> member_holder_keys(const FederationDirectory& directory,
                                            std::string_view member_key_id);

}  // namespace fenra::federation::at_rest
