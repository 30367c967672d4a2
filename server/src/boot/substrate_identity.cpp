/*
 * Builds a second hybrid signing identity for the node and registers its key record in the
 * directory. The Ed25519 half comes first because the key id is derived from it; the ML-DSA-65
 * half is then joined to it under that id, and the joined identity signs its own record. The
 * caller gets back the id and the record's JSON as the registration returned them.
 */
#include "boot/substrate_identity.hpp"

#include "boot/hybrid_key.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::boot {

SubstrateIdentity provide_substrate_identity(const federation::FederationDirectory& directory,
                                             const std::string& keystore_alias,
                                             const std::filesystem::path& identity_dir) {
  // With the alias "node" the Ed25519 half is stored as "node-substrate" and the ML-DSA-65 half is
  // named "node-substrate-pqc". The same name feeds the key id derivation below, so changing the
  // suffix changes which key is opened.
  const std::string name = keystore_alias + "-substrate";
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  try {
    ed25519 = store_ed25519_seed(name, identity_dir);
  } catch (const std::exception& e) {
    throw NodeError::context("open-or-mint substrate Ed25519 signer", e);
  }
  const auto ml_dsa =
      open_or_mint_ml_dsa_seed(identity_dir / kSubstrateMlDsaSeedName, name + "-pqc", "substrate");
  std::string key_id;
  std::shared_ptr<const verify::FederationSigner> identity;
  try {
    // The key id rule over the Ed25519 key under the substrate key name.
    key_id = engine::derive_key_id(
        *records::LocalSigner::from_hardware(name, std::nullopt, ed25519, nullptr));
    // Both halves are bound to the one key id here, so this has to follow the derivation.
    identity = verify::require_ed25519_hardware_key(key_id, ed25519, ml_dsa);
  } catch (const std::exception& e) {
    throw NodeError::context("build substrate_persist self-signer identity", e);
  }
  const RegisteredKey registered =
      register_self_key_record(directory, *identity, "substrate_persist", "substrate_persist");
  base::log::info("fenra_server::compose",
                  "registered node substrate_persist identity (content_class flag producer; "
                  "FenraServer#181)",
                  {{"substrate_key_id", registered.key_id}});
  return {registered.key_id, registered.record_json};
}

// No signer is passed to the plane, since only its directory is used; the new identity signs for
// itself.
SubstrateIdentity provide_substrate_identity(const engine::EngineHandle& engine,
                                             const std::string& keystore_alias,
                                             const std::filesystem::path& identity_dir) {
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(engine, nullptr);
  return provide_substrate_identity(*plane.services.directory, keystore_alias, identity_dir);
}

}  // namespace fenra::server::boot
