#pragma once

// The last-resort classical signer: an ECDSA P-256 key in a plain file of its own, used when no
// hardware key store is available. It manages the file itself: it loads the key at
// construction, and mints and persists a new one only when there is no file at all. A file that
// exists is the key: when it is unusable construction fails and the file is kept, since a fresh
// key would silently give the node another identity.
//
// Key file "<alias>.p256.key": exactly 32 raw bytes, the secret scalar d big-endian, 0 < d < n
// (n the group order); no header, no encoding, no public key; mode 0600.
// Public key: the SEC1 uncompressed point, 0x04 || X || Y (65 bytes).
// Signature: r || s, 32 bytes each big-endian (64 bytes, not DER), over SHA-256 of the message
// with the RFC 6979 deterministic nonce (HMAC-SHA-256); s is not normalised to the low half.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {

// A P-256 signing key: the secret scalar and its public point. Move-only; the scalar is wiped
// when the key is destroyed or moved from. Immutable once made, so concurrent use is safe.
class P256SigningKey {
 public:
  // The key of a 32-byte big-endian scalar, or nullopt when the scalar is 0 or not below n.
  static std::optional<P256SigningKey> from_scalar(std::span<const std::uint8_t, 32> scalar);

  P256SigningKey(P256SigningKey&& other) noexcept;
  P256SigningKey& operator=(P256SigningKey&& other) noexcept;
  P256SigningKey(const P256SigningKey&) = delete;
  P256SigningKey& operator=(const P256SigningKey&) = delete;
  ~P256SigningKey();

  // The secret scalar, big-endian: the key file's content.
  std::span<const std::uint8_t, 32> secret_scalar() const noexcept { return scalar_; }
  const std::array<std::uint8_t, 65>& public_key() const noexcept { return public_key_; }

  // ECDSA over SHA-256(message) with the RFC 6979 nonce; r || s. Deterministic.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  P256SigningKey() = default;

  std::array<std::uint8_t, 32> scalar_{};
  std::array<std::uint8_t, 65> public_key_{};
};

// A fresh key: passes the RNG health gate (its error returned unchanged), then draws 32 bytes
// with fill_random. Throws KeyringError::KeyGenerationFailed with "RNG health check failed;
// refusing to mint a P-256 key: {draw error}" or "random draw was not a valid P-256 scalar:
// {why}". No retry.
P256SigningKey mint_p256_signing_key();

class SoftwareSigner final : public HardwareSigner {
 public:
  // Loads "<alias>.p256.key" from `key_dir`, or mints and writes a new key when there is no such
  // file. The alias must pass base::check_path_component and `key_dir` base::check_path (checked
  // first, InvalidConfiguration with the rule's text). Creates `key_dir` and its parents. A new
  // key is published without ever replacing a file: written to a private temporary file (0600,
  // fsynced) and moved onto the free name, so a failed write leaves no file behind and of two
  // first constructions racing, the second loads the first one's key. The key file is read only
  // when it is a regular file, not a link, and at most 33 bytes of it. Throws KeyringError:
  //   StorageFailed "Failed to create key directory: <os error>"
  //   StorageFailed "Failed to read key file <path>: <os error>" (file kept)
  //   InvalidKey "key file <path> must be 32 bytes, got N bytes; it is kept: repair or remove it"
  //   InvalidKey "key file <path> does not hold a valid P-256 key (...); it is kept: ..."
  //   StorageFailed "Failed to write key file: <os error>", or the minting error unchanged.
  // Each refusal of an existing file is logged at ERROR first.
  SoftwareSigner(std::string alias, const std::filesystem::path& key_dir);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  Bytes public_key() const override;
  Bytes sign(std::span<const std::uint8_t> message) const override;
  // SoftwareAttestation: "random", "file:<key path>" and the SOFTWARE_ONLY warning.
  PlatformAttestation attestation() const override;
  // Never replaces the key. Throws HardwareError "Hardware required but SoftwareSigner has no
  // hardware support" when the options require hardware.
  void generate_key(const KeyGenOptions& options) const override;
  // True for the own alias, and for any alias while the key file exists.
  bool has_key(std::string_view alias) const override;
  // Removes the key file for the own alias (a missing one is success); the key in memory stays
  // usable. Throws KeyNotFound for another alias, StorageFailed "Failed to delete key file: ...".
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  // SoftwareFile with the key path.
  StorageDescriptor storage_descriptor() const override;

  const std::filesystem::path& key_path() const noexcept { return key_path_; }

 private:
  std::string alias_;
  std::filesystem::path key_path_;
  // Construction always ends with a key, so there is no key-less state to refuse from.
  P256SigningKey key_;
};

}  // namespace fenra::keyring
