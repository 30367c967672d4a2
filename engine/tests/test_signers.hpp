#pragma once

// Test doubles shared by the engine procedures' tests.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/testing/signers.hpp"

namespace fenra::engine::test {

// A node's or actor's two signers from one seed byte: the hybrid LocalSigner (its ML-DSA-65
// half, when asked for, from the next byte) and the classical Ed25519 signer of the same seed.
struct Identity {
  std::shared_ptr<const records::LocalSigner> local;
  std::shared_ptr<const keyring::HardwareSigner> classical;
};

inline Identity make_identity(std::string alias, std::uint8_t seed_byte, bool with_pqc = true) {
  Identity identity;
  identity.local = test_support::local_signer(alias, seed_byte, with_pqc);
  identity.classical = std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(test_support::filled_seed(seed_byte), alias));
  return identity;
}

// A classical signer whose public key is one byte too long, as a non-Ed25519 device's would be.
class WrongLengthSigner final : public keyring::HardwareSigner {
 public:
  explicit WrongLengthSigner(std::shared_ptr<const keyring::HardwareSigner> inner)
      : inner_(std::move(inner)) {}
  keyring::ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  keyring::Bytes public_key() const override {
    keyring::Bytes key = inner_->public_key();
    key.push_back(0x04);
    return key;
  }
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override {
    return inner_->sign(message);
  }
  keyring::PlatformAttestation attestation() const override { return inner_->attestation(); }
  void generate_key(const keyring::KeyGenOptions& options) const override {
    inner_->generate_key(options);
  }
  bool has_key(std::string_view alias) const override { return inner_->has_key(alias); }
  void delete_key(std::string_view alias) const override { inner_->delete_key(alias); }
  std::string_view key_id() const noexcept override { return inner_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return inner_->storage_descriptor();
  }

 private:
  std::shared_ptr<const keyring::HardwareSigner> inner_;
};

}  // namespace fenra::engine::test
