#pragma once

// The classical half of a hybrid identity when the Ed25519 key is held in process memory: an
// RFC 8032 key expanded from a 32-byte seed the caller already has (a seed file, an unsealed
// blob, a fresh draw). It never generates, stores or deletes key material itself.
//
// Immutable after construction and shared read-only: every operation may run concurrently from
// any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {

class Ed25519SoftwareSigner final : public HardwareSigner {
 public:
  // Every 32-byte string is a valid seed, so this cannot fail. Logs INFO
  // "Ed25519SoftwareSigner: key imported from bytes" (alias).
  static Ed25519SoftwareSigner new_with_seed(std::span<const std::uint8_t, 32> seed,
                                             std::string alias);
  // Refuses any length other than 32: ERROR "Ed25519SoftwareSigner: invalid key length
  // (expected 32 bytes)" (alias, key_len), then InvalidKey "Ed25519 key must be 32 bytes, got N
  // bytes".
  static Ed25519SoftwareSigner from_bytes(std::span<const std::uint8_t> bytes, std::string alias);

  Ed25519SoftwareSigner(Ed25519SoftwareSigner&&) noexcept = default;
  Ed25519SoftwareSigner& operator=(Ed25519SoftwareSigner&&) noexcept = default;

  ClassicalAlgorithm algorithm() const override;
  HardwareType hardware_type() const override;
  // The 32-byte public key; KeyNotFound (alias) without a key.
  Bytes public_key() const override;
  // The 64-byte pure Ed25519 signature; KeyNotFound (alias) without a key.
  Bytes sign(std::span<const std::uint8_t> message) const override;
  PlatformAttestation attestation() const override;
  // Creates nothing: with require_hardware, HardwareError; otherwise a WARN that this signer
  // takes imported keys only.
  void generate_key(const KeyGenOptions& options) const override;
  // True when a key is held and `alias` is byte-wise the signer's alias.
  bool has_key(std::string_view alias) const override;
  // For the own alias: logs INFO "Ed25519 key deletion requested" and keeps the key (whoever
  // owns the seed's storage deletes it). Any other alias: KeyNotFound with that alias.
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

 private:
  Ed25519SoftwareSigner(crypto::Ed25519KeyPair key, std::string alias) noexcept;
  const crypto::Ed25519KeyPair& key() const;

  std::optional<crypto::Ed25519KeyPair> key_;
  std::string alias_;
};

}  // namespace fenra::keyring
