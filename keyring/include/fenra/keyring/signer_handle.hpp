#pragma once

// The record through which a node's signers reach other modules: the payload of the raw
// keyring-signer capsule and the opaque data of the signer capsule. Whoever holds a handle calls
// the same shared signer objects the node uses; the handle keeps them alive. Field order is part
// of the raw capsule's layout.

#include <memory>
#include <string>

namespace fenra::keyring {

class HardwareSigner;
class PqcSigner;

struct KeyringSignerHandle {
  // A copy of the engine's signing key id.
  std::string key_id;
  // The node's classical signing key; never null.
  std::shared_ptr<const HardwareSigner> hardware;
  // Null when the node has no post-quantum signer.
  std::shared_ptr<const PqcSigner> pqc;
};

}  // namespace fenra::keyring
