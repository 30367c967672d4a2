#pragma once

// The record through which a node's signers reach other modules. Whoever holds a handle calls
// the same shared signer objects the node uses.

#include <memory>
#include <string>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"

namespace fenra::keyring {

struct KeyringSignerHandle {
  std::shared_ptr<HardwareSigner> classical;
  // Null when the node has no post-quantum signer.
  std::shared_ptr<PqcSigner> pqc;
  std::string key_id;
};

}  // namespace fenra::keyring
