#pragma once

// What the engine's own procedures (key id, hybrid signing, attestation emission, mesh entry,
// the consent sweep, self key registration) need of the engine: the directory they read and
// write through, the node's signers and a clock. The Engine owns one; procedures take it by
// reference and keep no state of their own between calls. Shared read-only across threads:
// every member is set at construction and never reassigned.

#include <functional>
#include <memory>

#include "fenra/base/instant.hpp"

namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::engine {

struct EngineServices {
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The node's hybrid identity; null for an engine built from shared parts, which refuses every
  // operation that must sign a federation-tier row.
  std::shared_ptr<const records::LocalSigner> local_signer;
  // The classical signer the node's key id is derived from (for a LocalSigner, its adapter).
  std::shared_ptr<const keyring::HardwareSigner> classical_signer;
  std::function<base::Instant()> clock = &base::Instant::now;
};

}  // namespace fenra::engine
