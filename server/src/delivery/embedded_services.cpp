/*
 * Builds an engine's service set by way of its configuration plane. When the engine has a local
 * signer, that signer's Ed25519 half is wrapped as a HardwareSigner and handed to config_plane_of,
 * and the plane's services are returned.
 */
#include "delivery/embedded_services.hpp"

#include <memory>
#include <string>

#include "config_plane/config_plane.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::delivery {

namespace {

// The local signer's Ed25519 half seen as a classical signer. It signs and names its key; it
// holds exactly the one key it was built with and makes or deletes none.
class LocalClassicalSigner final : public keyring::HardwareSigner {
 public:
  explicit LocalClassicalSigner(std::shared_ptr<const records::LocalSigner> local)
      : local_(std::move(local)) {}

  keyring::ClassicalAlgorithm algorithm() const override {
    return keyring::ClassicalAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override {
    return keyring::HardwareType::SoftwareOnly;
  }
  keyring::Bytes public_key() const override {
    const auto& key = local_->public_key();
    return keyring::Bytes(key.begin(), key.end());
  }
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override {
    const auto signature = local_->sign_classical(message);
    return keyring::Bytes(signature.begin(), signature.end());
  }
  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{
        "local-signer", "process",
        "SOFTWARE_ONLY: the node's local hybrid identity, held by this process."};
  }
  // Throws whatever the options are, since the wrapped identity is fixed when this object is
  // built.
  void generate_key(const keyring::KeyGenOptions&) const override {
    throw keyring::KeyringError::key_generation_failed("the local identity makes no keys");
  }
  bool has_key(std::string_view alias) const override { return alias == local_->key_id(); }
  // Throws for the held alias as well, so the node's identity cannot be dropped through this view.
  void delete_key(std::string_view alias) const override {
    throw keyring::KeyringError::key_not_found(std::string(alias));
  }
  std::string_view key_id() const noexcept override { return local_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  // Shared, so the key stays alive for as long as a plane or service still holds this signer.
  std::shared_ptr<const records::LocalSigner> local_;
};

}  // namespace

engine::EngineServices embedded_services(const engine::EngineHandle& engine) {
  std::shared_ptr<const keyring::HardwareSigner> classical;
  // Stays null when the engine has no local signer; the plane is then asked without a classical
  // signer.
  if (const auto& local = engine.parts().local_signer) {
    classical = std::make_shared<LocalClassicalSigner>(local);
  }
  return config_plane::config_plane_of(engine, std::move(classical)).services;
}

}  // namespace fenra::server::delivery
