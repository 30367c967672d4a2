#pragma once

// The node's classical signing key, wherever it lives (Secure Enclave, TPM plug-in, PKCS#11
// token, sealed seed, software key).
//
// Shared between threads through std::shared_ptr; every operation is const and every
// implementation is safe to call from several threads at once, keeping its mutable state behind
// its own locks. The operations that may wait on a device or the disk (public_key through
// delete_key) block the calling thread: async code reaches them through the runtime's blocking
// pool (`co_await blocking(fn)`), and the closure it hands over keeps the signer's shared_ptr
// and its arguments alive until the call returns. Every fallible operation throws KeyringError.

#include <cstdint>
#include <span>
#include <string_view>

#include "fenra/keyring/attestation.hpp"
#include "fenra/keyring/storage_descriptor.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class HardwareSigner {
 public:
  virtual ~HardwareSigner();

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual Bytes public_key() const = 0;
  virtual Bytes sign(std::span<const std::uint8_t> message) const = 0;
  virtual PlatformAttestation attestation() const = 0;
  // Returns attestation() unchanged and ignores the challenge. A signer whose evidence can bind
  // a caller's nonce (a TPM quote) overrides it.
  virtual PlatformAttestation attestation_with_challenge(
      std::span<const std::uint8_t> challenge) const;
  virtual void generate_key(const KeyGenOptions& options) const = 0;
  // A signer that holds exactly one key may ignore `alias` here and in delete_key and act on
  // its own key.
  virtual bool has_key(std::string_view alias) const = 0;
  virtual void delete_key(std::string_view alias) const = 0;
  // The signer's alias, valid as long as the signer.
  virtual std::string_view key_id() const noexcept = 0;
  // A new value on each call.
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace fenra::keyring
