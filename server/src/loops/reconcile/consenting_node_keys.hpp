#pragma once

// The node keys to which rows of a key may actually be sent under consent: each consenting
// peer (engine::consent_peers_by_principals) that is itself a node, and for a peer that is not
// (a person or an agent, or a key this node holds no record of) the nodes bound to it as owner
// (node::consent::owner_node_keys). Reads the directory afresh on every call; no lock, no cache.

#include <string>
#include <vector>

#include "fenra/engine/engine_services.hpp"

namespace fenra::server::loops::reconcile {

// Ascending by bytes, each once. Throws NodeError "consent_peers_by_principals({key_id}):
// {error}" or "lookup_public_key({peer_key_id}): {error}" when those reads fail, and the owner
// lookup's own error unchanged; no partial list is returned.
std::vector<std::string> consenting_node_keys(const engine::EngineServices& services,
                                              const std::string& key_id);

}  // namespace fenra::server::loops::reconcile
