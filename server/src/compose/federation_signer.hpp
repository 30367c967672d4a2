#pragma once

// The node's ONE federation identity: the Ed25519 half sealed in the identity directory's key
// store, the ML-DSA-65 half over ml_dsa_65.seed beside it, the Engine the node runs on (the
// host's when one already runs in this process, else one built over the node's database) and
// the identity gate that refuses an Engine signing as anybody else.

#include <memory>
#include <string>

#include "fenra/engine/engine.hpp"
#include "fenra/server/config.hpp"
#include "node/signer.hpp"

namespace fenra::keyring {
class HardwareSigner;
class MlDsa65SoftwareSigner;
}  // namespace fenra::keyring

namespace fenra::server::compose {

inline constexpr std::string_view kClassicalSeedName = "ed25519.seed";
inline constexpr std::string_view kPqcSeedName = "ml_dsa_65.seed";

// Adopts a legacy ed25519.seed file into the sealed key store (archived as
// ed25519.seed.migrated), mints the sealed seed on first boot, and returns the Ed25519 half.
std::shared_ptr<const keyring::HardwareSigner> migrate_legacy_seed(
    const config::ServerConfig& config);
// Reads ml_dsa_65.seed or mints and writes it; the half is kept under "{alias}-pqc".
std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ensure_ml_dsa_seed(
    const config::ServerConfig& config);

// The host's Engine when one is open in this process (refused when the home belongs to another
// store), else the shared Engine with the node's two halves over the home's store: the one it
// recorded when first served on a host's store, else data/fenra_engine.db.
engine::EngineHandle fold_or_build_engine(const config::ServerConfig& config);

// Refuses an Engine whose signer is not this node's identity on both halves.
void identity_gate(const engine::EngineHandle& engine, const node::FederationSigner& signer,
                   const config::ServerConfig& config);

}  // namespace fenra::server::compose
