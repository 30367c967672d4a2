#pragma once

// Test doubles shared by the engine procedures' tests.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::engine::test {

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
