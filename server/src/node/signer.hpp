#pragma once

// The node's one federation identity as the route groups and loops sign with it: its key id, the
// Ed25519 half sealed in the identity directory's key store and the ML-DSA-65 half beside it.
// The composition makes it once at start (compose/federation_signer.hpp) and it outlives every
// router and loop.

#include <memory>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::keyring {
class HardwareSigner;
class MlDsa65SoftwareSigner;
}  // namespace fenra::keyring

namespace fenra::server::node {

struct FederationSigner {
  std::string key_id;
  std::string instance_uuid;
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ml_dsa_65;
  base::Instant created_at;
};

}  // namespace fenra::server::node
