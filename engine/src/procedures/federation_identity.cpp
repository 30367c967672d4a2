/*
 * Settles the key id this node acts under and what follows from it. It fills in the directory's
 * node key id when none is set, builds the local attester identity with an optional post-quantum
 * signer, and decides which local-tier rows the node may see. A failed derivation is only logged
 * while filling in the id, but is thrown when an identity is asked for.
 */
#include "fenra/engine/federation_identity.hpp"

#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

constexpr std::string_view kTarget = "fenra_persist::engine";

// Whether the node holds a post-quantum half. A half whose key cannot be read right now is
// still held: the claim paths find out when they sign.
bool holds_pqc(const records::LocalSigner& signer) {
  try {
    return signer.local_pqc_public_key_b64().has_value();
  } catch (const records::LocalSignerError&) {
    return true;
  }
}

}  // namespace

// An id already set is kept. Hardware signers and failed derivations return without setting one,
// so callers must not count on an id afterwards.
void ensure_node_key_id(const EngineServices& services, const SetNodeKeyId& set_node_key_id) {
  if (services.directory->node_key_id()) return;
  if (services.classical_signer->hardware_type() != keyring::HardwareType::SoftwareOnly) {
    base::log::debug(kTarget,
                     "from_shared: the signer answers asynchronously; the #916 doors derive the "
                     "node key lazily");
    return;
  }
  std::string key_id;
  try {
    key_id = federation_key_id_of(services);
  } catch (const records::EngineSignError& e) {
    base::log::warn(kTarget,
                    "from_shared: no node key for the shared backend; the #916 doors derive it "
                    "lazily",
                    {{"error", e.what()}});
    return;
  }
  set_node_key_id(key_id);
}

LocalAttesterError::LocalAttesterError(std::string_view cause)
    : base::Error("local derived key id: " + std::string(cause)) {}

LocalAttesterIdentity local_attester_identity(const EngineServices& services) {
  LocalAttesterIdentity identity;
  try {
    identity.key_id = federation_key_id_of(services);
  } catch (const records::EngineSignError& e) {
    throw LocalAttesterError(e.what());
  }
  if (services.local_signer && holds_pqc(*services.local_signer)) {
    identity.pqc_signer = services.local_signer;
  }
  return identity;
}

// Rows of other tiers are visible to everyone. A local row is visible only to its attester, so
// without a node key id every local row is hidden.
bool local_tier_visible(std::optional<std::string_view> node_key_id, std::string_view tier,
                        std::string_view attester_key_id) {
  if (tier != "local") return true;
  return node_key_id.has_value() && *node_key_id == attester_key_id;
}

}  // namespace fenra::engine
