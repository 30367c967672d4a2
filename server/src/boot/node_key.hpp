#pragma once

// The node key: the node's own hybrid federation key, apart from any agent or user key the
// process also carries (a key never carries both the node role and an actor role). At boot the
// node opens the key it already has (a key under the older "{alias}-node" alias is kept for
// good: the node's ownership and its peers' consent are bound to it), or mints one under the base
// alias, registers its self-signed record with identity type "node" idempotently, and checks by
// the directory's record that the key is a pure node key before anything starts on it.
//
// Blocking (key store, seed file, directory, signing); run once per boot. The identity pins of
// auth/identity_pins are the only process-wide state written, and only after every check passed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::records {
class LocalSigner;
}
namespace fenra::verify {
class FederationSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::boot {

inline constexpr std::string_view kNodeKeyTarget = "fenra_server::node_key";
inline constexpr std::string_view kNodeKeyBaseAlias = "fenra-node-bootstrap";
inline constexpr std::string_view kNodeMlDsaSeedName = "node_ml_dsa_65.seed";

struct NodeKey {
  std::string key_id;
  std::shared_ptr<const records::LocalSigner> signer;
  std::shared_ptr<const verify::FederationSigner> identity;
};

// Opens, adopts or mints the node key of (keystore alias, identity directory). Throws NodeError
// with the step's text ("open-or-mint node Ed25519 signer: ...", "adopt node ML-DSA-65 seed:
// ...", "compose node LocalSigner: ...", "build node self-signer identity: ...").
NodeKey provision_node_key(const std::string& keystore_alias,
                           const std::filesystem::path& identity_dir);

struct RegisteredNodeKey {
  std::string key_id;
  std::string record_json;
};

// Registers the node key's self-signed record (identity type "node", algorithm "hybrid");
// an existing registration is success. Throws NodeError "register node key {id}: {error}".
RegisteredNodeKey register_node_key(const federation::FederationDirectory& directory,
                                    const verify::FederationSigner& identity);

// A key's class by the roles its directory record declares (its comma-separated identity types,
// each trimmed, empty ones dropped, compared exactly).
struct KeyClass {
  enum class Kind { SubstrateOnly, Actor, Fused, OtherInfrastructure, Unregistered };
  Kind kind = Kind::Unregistered;
  std::vector<std::string> roles;
};
KeyClass classify_identity_types(std::string_view identity_type);
// The directory's lookup errors pass unchanged.
KeyClass classify_key(const federation::FederationDirectory& directory, std::string_view key_id);
// Its debug form: SubstrateOnly, Unregistered, or e.g. Fused { roles: ["node", "agent"] }.
std::string key_class_text(const KeyClass& key_class);

// Provisions, registers and verifies the node key in `directory` (the engine's; engine callers
// run it on the engine's runtime); with an actor key id,
// also checks that it is a registered actor key and pins it. Pins the node signer and the wire
// identity, and returns the registered node key id. The refusals are NodeErrors beginning "node
// identity NOT provisioned: ". An unregistered actor key is refused: registering it needs the
// engine's proof of possession, which this build does not carry.
std::string provision_node_identity(const federation::FederationDirectory& directory,
                                    const std::string& keystore_alias,
                                    const std::filesystem::path& identity_dir,
                                    const std::optional<std::string>& actor_key_id);

}  // namespace fenra::server::boot
