#pragma once

// The boot step that settles which key this node serves as. The configured key's own record is
// registered first (identity type "node"; a row already there stands). When the directory's
// record of the configured key is a pure node key, it is the node key and nothing is minted;
// otherwise (an actor, a fused or an unclassified key) a separate node key is provided and
// registered, and the configured key, when it carries an actor role, is pinned as the actor.
// The node key is pinned as the wire identity either way. With a separate node key, the owner's
// binding of the configured key is re-issued onto the node key by the owner's own signer when
// that signer is on this host (see move_owner_binding).
//
// Blocking; runs once per boot on the serve thread, the directory calls on the engine's runtime.
// Every failure is fatal to the boot (NodeError), except an owner signer that is missing or
// cannot be read, which leaves the node key unowned and is logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::server::config {
struct ServerConfig;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::boot {

// Registers the engine's own key (`key_id`) with identity type "node"; an existing row is a
// benign conflict, logged at DEBUG.
void register_configured_key(const engine::EngineHandle& engine,
                             const node::config_plane::ConfigPlane& plane, const std::string& key_id);

struct BootNodeKey {
  std::string node_key_id;
  bool separate = false;                     // a node key apart from the configured key
  std::optional<std::string> identity_type;  // of the node key's record; none when unreadable
  std::optional<std::string> actor_key_id;   // the configured key, when it is an actor
};

// The owner-binding carried from the configured key (`from_key_id`, the key a first-run claim
// binds: the node's federation key) onto the separate node key (`to_key_id`), so that the
// node key's owner resolves for everything that asks it (the owner repairs, the agent's
// anchoring, the root bootstrap). Only the owner signs it: `owner_signer` reads the owner's
// signer on this host, null when none is there (throws when one is there but unreadable).
// Nothing moves when the node key already has an owner or the configured key has none; the new
// binding keeps the owner, the infra scopes and the cohort scope of the configured key's binding.
// A missing or unreadable owner signer is logged and leaves the node unowned (fail closed).
// Throws NodeError: a failed owner lookup, a signer that is not the configured key's owner
// ("refusing to move the owner-binding: ..."), a binding that cannot be signed or stored.
// Blocking on the calling thread (directory reads, the seed files, the admission-gated write).
enum class OwnerBindingMove { kNoSigner, kAlreadyOwned, kNothingToMove, kMoved };
OwnerBindingMove move_owner_binding(
    const engine::EngineServices& services, const std::string& from_key_id,
    const std::string& to_key_id,
    const std::function<std::shared_ptr<const records::LocalSigner>()>& owner_signer);

BootNodeKey boot_node_key(const engine::EngineHandle& engine, const config::ServerConfig& config,
                          std::shared_ptr<const keyring::HardwareSigner> ed25519,
                          const std::string& configured_key_id);

}  // namespace fenra::server::boot
