#pragma once

// Whether a replicating peer writes under a budget of its own: true when the peer stands on an
// active family or community roster that also holds this node's key. With this node's key id
// unset (empty) no peer has a verdict. Reads the directory one read at a time; its failure
// propagates. Threads: the caller's.

#include <string_view>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::admission {

bool peer_write_verdict(const FederationDirectory& directory, std::string_view self_key_id,
                        std::string_view peer_key_id);

}  // namespace fenra::federation::admission
