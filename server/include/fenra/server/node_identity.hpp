#pragma once

// The node identity an embedding host provisions after building its Engine and before it starts
// the edge with the node identity: the node key opened or minted, registered as a `node` and
// verified to be a pure node key, and, for an agent-carrying node, the agent's actor key checked.
// Only the key id crosses this boundary; the signers stay in the process, pinned. Safe on every
// boot. Blocking.

#include <optional>
#include <string>

namespace fenra::server {

// Over the process's live Engine (NodeError "provision_node_identity: no Engine is open in this
// process" when there is none); the refusals are NodeErrors "node identity NOT provisioned: ...".
std::string provision_node_identity(const std::string& keystore_alias,
                                    const std::string& identity_dir,
                                    const std::optional<std::string>& actor_key_id);

}  // namespace fenra::server
