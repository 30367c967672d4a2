#pragma once

// The LocalSigner presented as a keyring HardwareSigner, so whatever holds the node's signer as
// a shared HardwareSigner signs through the local identity. Only the public key and classical
// signing are served; key management and attestation are refused without touching the signer.
// Custody reads SoftwareOnly and storage InMemory whatever key the LocalSigner holds: the
// adapter speaks for the live signer, not for the configuration it was built from.
//
// Holds only the shared LocalSigner; safe to share between threads.

#include <memory>
#include <span>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::records {

class LocalSigner;

class LocalSignerHardwareAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerHardwareAdapter(std::shared_ptr<const LocalSigner> signer);

  keyring::ClassicalAlgorithm algorithm() const override;
  keyring::HardwareType hardware_type() const override;
  keyring::Bytes public_key() const override;
  // The classical signature alone, so a signer without a post-quantum key still signs. A
  // LocalSignerError becomes KeyringError SigningFailed "local-signer adapter: {error}".
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override;
  // attestation, generate_key, has_key and delete_key throw KeyringError NotSupported.
  keyring::PlatformAttestation attestation() const override;
  void generate_key(const keyring::KeyGenOptions& options) const override;
  bool has_key(std::string_view alias) const override;
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override;
  keyring::StorageDescriptor storage_descriptor() const override;

 private:
  std::shared_ptr<const LocalSigner> signer_;
};

}  // namespace fenra::records
