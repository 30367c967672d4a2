#pragma once

// The node's post-quantum signing key, optional beside the classical one. Same conventions as
// HardwareSigner: shared through std::shared_ptr, const operations safe from any thread, the
// blocking ones (public_key, sign, attestation) reached from async code through the runtime's
// blocking pool, failures thrown as KeyringError.

#include <cstdint>
#include <span>
#include <string_view>

#include "fenra/keyring/attestation.hpp"
#include "fenra/keyring/storage_descriptor.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class PqcSigner {
 public:
  virtual ~PqcSigner();

  virtual PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  // The encoded public key.
  virtual Bytes public_key() const = 0;
  virtual Bytes sign(std::span<const std::uint8_t> message) const = 0;
  virtual PlatformAttestation attestation() const = 0;
  // The signer's key identifier, valid as long as the signer.
  virtual std::string_view key_id() const noexcept = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace fenra::keyring
