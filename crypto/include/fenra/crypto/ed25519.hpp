#pragma once

// Ed25519 (RFC 8032, pure, no context) over libsodium. Verification is strict: small-order
// public keys and R, non-canonical encodings and S >= L are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fenra::crypto {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// The signing key expanded from a 32-byte seed, with its public key. The secret lives on the
// heap and is wiped on destruction; move-only for the same reason as the ML-DSA-65 key pair.
class Ed25519KeyPair {
 public:
  ~Ed25519KeyPair();
  Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;

  const Ed25519PublicKey& public_key() const noexcept;
  std::span<const std::uint8_t, kEd25519SeedBytes> seed() const noexcept;
  Ed25519Signature sign(std::span<const std::uint8_t> message) const noexcept;

 private:
  struct Secret;
  explicit Ed25519KeyPair(std::unique_ptr<Secret> secret) noexcept;
  friend Ed25519KeyPair ed25519_keypair_from_seed(
      std::span<const std::uint8_t, kEd25519SeedBytes> seed) noexcept;

  std::unique_ptr<Secret> secret_;
};

// Every 32-byte string is a valid seed; cannot fail. Does not consult the RNG latch.
Ed25519KeyPair ed25519_keypair_from_seed(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed) noexcept;

// Strict verification; a signature or key of the wrong length is simply invalid.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

// Whether 32 bytes are the canonical encoding of a point of the prime-order subgroup, the
// check a received public key passes before it is stored. Small-order points are refused, as
// strict verification would refuse every signature under them anyway.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key) noexcept;

// Whether 32 bytes decompress to a point of the curve: decompression is the only test, no
// subgroup or small-order check (strict verification refuses those keys itself), at a tenth of
// the cost of ed25519_public_key_is_valid.
bool ed25519_point_decompresses(std::span<const std::uint8_t> public_key) noexcept;

// ed25519_verify for callers that report an unusable key apart from a wrong signature: true
// when the signature verifies, false when it does not; a 32-byte key that does not decode to a
// point of the curve throws CryptoError::InvalidPublicKey ("Invalid public key: Ed25519 public
// key is not a valid curve point"). The key is inspected only after a failed verification, so
// this accepts exactly what ed25519_verify accepts; small-order keys stay plain `false`.
bool ed25519_verify_checked(std::span<const std::uint8_t, kEd25519PublicKeyBytes> public_key,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

}  // namespace fenra::crypto
