#pragma once

// The node's second hybrid identity, substrate_persist, under which the persistence layer signs
// the content-class flags it produces: an Ed25519 half sealed under "{alias}-substrate", an
// ML-DSA-65 half in "substrate_ml_dsa_65.seed" (0600), both minted on the first boot and reused
// after, and its self-signed key record registered with identity type "substrate_persist" (an
// existing registration is success). Blocking; run once per boot on the serve thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::engine {
class EngineHandle;
}

namespace fenra::server::boot {

inline constexpr std::string_view kSubstrateMlDsaSeedName = "substrate_ml_dsa_65.seed";

struct SubstrateIdentity {
  std::string key_id;
  std::string record_json;
};

// Every failure is a NodeError and fatal to the boot: "register substrate_persist key {id}: ...",
// "adopt substrate ML-DSA-65 seed: ..." and the like.
SubstrateIdentity provide_substrate_identity(const federation::FederationDirectory& directory,
                                             const std::string& keystore_alias,
                                             const std::filesystem::path& identity_dir);

// The same over the engine's own directory.
SubstrateIdentity provide_substrate_identity(const engine::EngineHandle& engine,
                                             const std::string& keystore_alias,
                                             const std::filesystem::path& identity_dir);

}  // namespace fenra::server::boot
