#include "fenra/edge/assembly/local_classical_signer.hpp"

#include <string>

#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge::assembly {
namespace {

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
  void generate_key(const keyring::KeyGenOptions&) const override {
    throw keyring::KeyringError::key_generation_failed("the local identity makes no keys");
  }
  bool has_key(std::string_view alias) const override { return alias == local_->key_id(); }
  void delete_key(std::string_view alias) const override {
    throw keyring::KeyringError::key_not_found(std::string(alias));
  }
  std::string_view key_id() const noexcept override { return local_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  std::shared_ptr<const records::LocalSigner> local_;
};

}  // namespace

std::shared_ptr<const keyring::HardwareSigner> classical_signer_of(
    std::shared_ptr<const records::LocalSigner> local) {
  return std::make_shared<const LocalClassicalSigner>(std::move(local));
}

std::shared_ptr<const records::LocalSigner> federation_named(
    std::shared_ptr<const records::LocalSigner> signer, const std::string& federation_key_id) {
  if (!signer || federation_key_id.empty() || signer->key_id() == federation_key_id ||
      records::key_id_matches_pubkey(signer->key_id(), signer->public_key()) ||
      records::format_key_id(signer->key_id(), signer->public_key()) != federation_key_id)
    return signer;
  return records::LocalSigner::from_hardware(federation_key_id, signer->pqc_key_id(),
                                             classical_signer_of(signer), signer->pqc_signer());
}

}  // namespace fenra::edge::assembly
