/*
 * Presents a local signer through the hardware-signer interface and, by way of that adapter,
 * rebuilds it under a federation key id when its name and public key yield exactly that id.
 */
#include "fenra/edge/assembly/local_classical_signer.hpp"

#include <memory>
#include <string>
#include <utility>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"

namespace fenra::edge::assembly {

std::shared_ptr<const keyring::HardwareSigner> classical_signer_of(
    std::shared_ptr<const records::LocalSigner> local) {
  // The one adapter the engine composes its signer from: the edge's parts see the local
  // identity exactly as the engine's do.
  return std::make_shared<const records::LocalSignerHardwareAdapter>(std::move(local));
}

std::shared_ptr<const records::LocalSigner> federation_named(
    std::shared_ptr<const records::LocalSigner> signer, const std::string& federation_key_id) {
  // A new signer is built only when the present id does not match its public key and formatting
  // the two together gives the requested id. In every other case, a null signer included, the
  // argument comes back unchanged.
  if (!signer || federation_key_id.empty() || signer->key_id() == federation_key_id ||
      records::key_id_matches_pubkey(signer->key_id(), signer->public_key()) ||
      records::format_key_id(signer->key_id(), signer->public_key()) != federation_key_id)
    return signer;
  return records::LocalSigner::from_hardware(federation_key_id, signer->pqc_key_id(),
                                             classical_signer_of(signer), signer->pqc_signer());
}

}  // namespace fenra::edge::assembly
