#pragma once

// ML-DSA-65 (FIPS 204): key pairs from 32-byte seeds, hedged signing with the empty context,
// and verification. Thread-safe; no shared state apart from the RNG latch that signing reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace fenra::crypto {

inline constexpr std::size_t kMlDsa65SeedBytes = 32;
inline constexpr std::size_t kMlDsa65SigningKeyBytes = 4032;
inline constexpr std::size_t kMlDsa65VerifyingKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;

// The expanded signing key, the encoded verifying key and the seed they were derived from (kept
// so the key can be exported again as its seed). The secret parts live on the heap and are
// wiped when the key pair is destroyed. Not copyable, so no unwiped copy of the secrets can
// arise by accident; movable (a moved-from key pair may only be destroyed or assigned to).
class MlDsa65KeyPair {
 public:
  ~MlDsa65KeyPair();
  MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair& operator=(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair(const MlDsa65KeyPair&) = delete;
  MlDsa65KeyPair& operator=(const MlDsa65KeyPair&) = delete;

  std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> signing_key() const noexcept;
  std::span<const std::uint8_t, kMlDsa65VerifyingKeyBytes> verifying_key() const noexcept;
  std::span<const std::uint8_t, kMlDsa65SeedBytes> seed() const noexcept;

 private:
  struct Keys;
  explicit MlDsa65KeyPair(std::unique_ptr<Keys> keys) noexcept;
  friend MlDsa65KeyPair mldsa65_keypair_from_seed(std::span<const std::uint8_t> seed);

  std::unique_ptr<Keys> keys_;
};

// FIPS 204 ML-DSA.KeyGen_internal(seed). Throws CryptoError::InvalidPrivateKey
// ("ML-DSA-65 seed must be 32 bytes, got N") for any other length. Deterministic; does not
// consult the RNG latch.
MlDsa65KeyPair mldsa65_keypair_from_seed(std::span<const std::uint8_t> seed);

// Hedged ML-DSA.Sign with the empty context: the 32 bytes of signing randomness come from
// fill_random, so this throws what fill_random throws (RngHealthCheckFailed after a failed
// health test, SerializationError when the OS source fails). Returns kMlDsa65SignatureBytes.
std::vector<std::uint8_t> mldsa65_sign(std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> key,
                                       std::span<const std::uint8_t> message);

// Deterministic ML-DSA.Sign with the empty context (the signing randomness is 32 zero
// bytes, FIPS 204's deterministic variant): the same key and message always give the same
// signature, and the random source is never touched.
std::vector<std::uint8_t> mldsa65_sign_deterministic(
    std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> key, std::span<const std::uint8_t> message);

// ML-DSA.Verify with the empty context. A signature of the wrong length is simply invalid.
bool mldsa65_verify(std::span<const std::uint8_t, kMlDsa65VerifyingKeyBytes> key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

}  // namespace fenra::crypto
