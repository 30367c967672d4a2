#pragma once

// The node's own hybrid identity, opened from its sealed keystore directory and checked against
// the directory's registration before it becomes the node's transport identity. The edge opens
// this identity and never creates it: a provisioning step mints both halves and registers the
// key as identity type `node`. Every failure throws InitRefusal (Runtime) with its text; the
// seeds read are wiped on every path.
//
// Threads: opening reads files and may block on the keyring's storage; the registration check
// blocks on the directory. Callers run both off the interpreter's lock.

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring
namespace fenra::records {
class LocalSigner;
}

namespace fenra::edge::assembly {

// The node keystore alias: the one given (an empty one stays empty), else the keyring's alias
// when it already ends with "-node" (at least five characters), else that alias plus "-node".
std::string node_keystore_alias(const std::string& keyring_alias,
                                const std::optional<std::string>& given);

// The two sealed halves, before their registration is checked.
struct SealedNodeKeys {
  std::string alias;
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  std::shared_ptr<const keyring::PqcSigner> ml_dsa_65;
};

// The blob "ed25519.seed" of the alias's secure blob storage in `dir`, and the file
// "node_ml_dsa_65.seed" beside it (distinct from the actor's "ml_dsa_65.seed").
SealedNodeKeys open_sealed_node_keys(const std::string& dir, const std::string& alias);

// The registered node key id of the sealed halves: the directory must hold it as identity type
// `node` with both public keys equal to the sealed ones.
std::string check_node_registration(const SealedNodeKeys& keys,
                                    const federation::FederationDirectory& directory);

struct NodeIdentity {
  std::string key_id;
  std::shared_ptr<const records::LocalSigner> signer;  // both halves under key_id
  std::string instance_id;                             // a random version-4 UUID
  base::Instant created_at;
};

// The node identity of checked keys under their registered key id.
NodeIdentity node_identity_of(const SealedNodeKeys& keys, std::string key_id);

}  // namespace fenra::edge::assembly
