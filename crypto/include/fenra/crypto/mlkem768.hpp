#pragma once

// ML-KEM-768 (FIPS 203) over PQClean. The decapsulation key is stored as its 64-byte
// key-generation seed d || z. A one-shot decapsulation rebuilds the expanded form and wipes it;
// a holder that decapsulates repeatedly keeps one MlKem768DecapsulationKey instead.
// Thread-safe: no shared state apart from the RNG latch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fenra/crypto/secret.hpp"

namespace fenra::crypto {

inline constexpr std::size_t kMlKem768SeedBytes = 64;
inline constexpr std::size_t kMlKem768EncapsulationKeyBytes = 1184;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKem768SharedSecretBytes = 32;
inline constexpr std::size_t kMlKem768MessageBytes = 32;

using MlKem768Seed = SecretBytes<kMlKem768SeedBytes>;
using MlKem768EncapsulationKey = std::array<std::uint8_t, kMlKem768EncapsulationKeyBytes>;
using MlKem768Ciphertext = std::array<std::uint8_t, kMlKem768CiphertextBytes>;
using MlKem768SharedSecret = SecretBytes<kMlKem768SharedSecretBytes>;

struct MlKem768KeyPair {
  MlKem768Seed decapsulation_key_seed;  // d || z
  MlKem768EncapsulationKey encapsulation_key;
};

struct MlKem768Encapsulation {
  MlKem768Ciphertext ciphertext;
  MlKem768SharedSecret shared_secret;
};

// KeyGen_internal(d, z) with d and z from fill_random. Throws
// CryptoError::RngHealthCheckFailed ("OS RNG failed the SP 800-90B startup health-check;
// refusing ML-KEM keygen/encaps") once the health test has failed, and what fill_random throws
// when the OS source fails.
MlKem768KeyPair mlkem768_generate();

// KeyGen_internal(first 32 bytes, last 32 bytes). Throws CryptoError::InvalidPrivateKey
// ("ML-KEM-768 keygen seed wrong length (expected 64, got N)"). Deterministic.
MlKem768KeyPair mlkem768_keypair_from_seed(std::span<const std::uint8_t> seed);

// Encaps with m from fill_random. Checks, in order: the latch (as mlkem768_generate), the length
// (InvalidPublicKey "ML-KEM-768 pubkey wrong length (expected 1184, got N)"), every coefficient
// of the key reduced modulo q (InvalidPublicKey "ML-KEM-768 pubkey invalid").
MlKem768Encapsulation mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key);

// Encaps_internal with the given message m, with the same key checks; no randomness is drawn
// and the latch is not read. For reproducible encapsulations (known-answer checks).
MlKem768Encapsulation mlkem768_encapsulate_with_message(
    std::span<const std::uint8_t> encapsulation_key,
    std::span<const std::uint8_t, kMlKem768MessageBytes> message);

// Decaps_internal with implicit rejection: an altered ciphertext yields the pseudorandom key
// derived from z, not an error. Checks, in order: the seed length (InvalidPrivateKey
// "ML-KEM-768 privkey wrong length (expected 64, got N)"), the ciphertext length
// (SerializationError "ML-KEM-768 ciphertext wrong length (expected 1088, got N)").
// Deterministic; does not consult the latch.
MlKem768SharedSecret mlkem768_decapsulate(std::span<const std::uint8_t> seed,
                                          std::span<const std::uint8_t> ciphertext);

// The decapsulation key expanded once from its seed, with the encapsulation key KeyGen derives
// alongside it. Both the expanded key and its copies are wiped on destruction. decapsulate()
// gives exactly what mlkem768_decapsulate gives for the seed, with the same ciphertext check;
// it reads the key only, so one holder may serve several threads.
class MlKem768DecapsulationKey {
 public:
  static constexpr std::size_t kExpandedBytes = 2400;

  // Throws InvalidPrivateKey ("ML-KEM-768 privkey wrong length (expected 64, got N)").
  explicit MlKem768DecapsulationKey(std::span<const std::uint8_t> seed);

  MlKem768SharedSecret decapsulate(std::span<const std::uint8_t> ciphertext) const;
  const MlKem768EncapsulationKey& encapsulation_key() const noexcept { return encapsulation_key_; }

 private:
  SecretBytes<kExpandedBytes> expanded_;
  MlKem768EncapsulationKey encapsulation_key_;
};

}  // namespace fenra::crypto
