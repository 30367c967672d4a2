/*
 * ML-KEM-768 key generation, encapsulation and decapsulation over PQClean's derandomised
 * functions, with the randomness drawn here and passed in. A private key is kept as its 64-byte
 * seed; the larger expanded key is recomputed from it when needed, either for one
 * mlkem768_decapsulate call or once in an MlKem768DecapsulationKey that serves many. PQClean takes
 * bare pointers, so lengths are checked before a caller's key, seed or ciphertext reaches it. The
 * randomised entry points first consult the RNG health latch.
 */
#include "fenra/crypto/mlkem768.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"

// PQClean's headers carry no C++ linkage block. kem.h (not api.h) declares the derandomised
// entry points, which take the FIPS 203 seeds and message explicitly.
extern "C" {
#include "crypto_kem/ml-kem-768/clean/kem.h"
}

namespace fenra::crypto {
namespace {

static_assert(kMlKem768EncapsulationKeyBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(kMlKem768CiphertextBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
static_assert(kMlKem768SharedSecretBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES);

constexpr std::size_t kExpandedKeyBytes = PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES;
constexpr std::uint16_t kQ = 3329;
// The encoded vector t: k = 3 polynomials of 256 12-bit coefficients; rho follows it.
constexpr std::size_t kEncodedVectorBytes = 3 * 384;

constexpr const char* kRngRefusal =
    "OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";

// Only a failed test refuses; a latch that still says the test has not run lets the caller
// through, as it does in fill_random.
void refuse_on_failed_latch() {
  if (rng_health_latch() == RngLatch::Failed) {
    throw CryptoError::rng_health_check_failed(kRngRefusal);
  }
}

// The expanded decapsulation key, wiped on destruction.
struct ExpandedKey {
  std::array<std::uint8_t, kExpandedKeyBytes> bytes;
  ~ExpandedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// KeyGen_internal(d, z) from seed = d || z (exactly 64 bytes, checked by the callers).
void keygen_from_seed(const std::uint8_t* seed, MlKem768EncapsulationKey& encapsulation_key,
                      ExpandedKey& expanded) {
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(encapsulation_key.data(), expanded.bytes.data(),
                                                   seed);
}

// The length check and the FIPS 203 modulus check (ByteEncode12(ByteDecode12(ek)) == ek, i.e.
// every 12-bit coefficient below q). The key is public, so the check need not be constant time.
void check_encapsulation_key(std::span<const std::uint8_t> key) {
  if (key.size() != kMlKem768EncapsulationKeyBytes) {
    throw CryptoError::invalid_public_key(
        fmt::format("ML-KEM-768 pubkey wrong length (expected {}, got {})",
                    kMlKem768EncapsulationKeyBytes, key.size()));
  }
  // Each 3 bytes pack two 12-bit coefficients, low bits first. Bytes 00 1D 00 give first = 0xD00 =
  // 3328 and second = 1, both accepted; 01 1D 00 gives first = 3329 = q and is rejected. The bound
  // 1152 is a multiple of 3, so at + 2 stays inside the vector, and the rho bytes after it can
  // hold any value.
  for (std::size_t at = 0; at < kEncodedVectorBytes; at += 3) {
    const std::uint16_t first = key[at] | ((key[at + 1] & 0x0f) << 8);
    const std::uint16_t second = (key[at + 1] >> 4) | (key[at + 2] << 4);
    if (first >= kQ || second >= kQ) {
      throw CryptoError::invalid_public_key("ML-KEM-768 pubkey invalid");
    }
  }
}

// Checks nothing itself: callers must have passed the key through check_encapsulation_key, as only
// its pointer goes on to PQClean.
MlKem768Encapsulation encapsulate(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t, kMlKem768MessageBytes> message) {
  MlKem768Encapsulation out;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(out.ciphertext.data(), out.shared_secret.data(),
                                               key.data(), message.data());
  return out;
}

}  // namespace

MlKem768KeyPair mlkem768_generate() {
  refuse_on_failed_latch();
  MlKem768Seed seed;
  fill_random(seed.mutable_bytes());
  return mlkem768_keypair_from_seed(seed.bytes());
}

MlKem768KeyPair mlkem768_keypair_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kMlKem768SeedBytes) {
    throw CryptoError::invalid_private_key(
        fmt::format("ML-KEM-768 keygen seed wrong length (expected {}, got {})", kMlKem768SeedBytes,
                    seed.size()));
  }
  MlKem768KeyPair pair;
  // first<> with a fixed count requires at least that many bytes, which the length check above
  // guarantees. Only the seed is stored in the pair; the expanded key is wiped on return.
  pair.decapsulation_key_seed = MlKem768Seed(seed.first<kMlKem768SeedBytes>());
  ExpandedKey expanded;
  keygen_from_seed(seed.data(), pair.encapsulation_key, expanded);
  return pair;
}

MlKem768Encapsulation mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key) {
  // Runs before the key check, so a failed latch is reported even when the key is invalid as well.
  refuse_on_failed_latch();
  check_encapsulation_key(encapsulation_key);
  SecretBytes<kMlKem768MessageBytes> message;
  fill_random(message.mutable_bytes());
  return encapsulate(encapsulation_key, message.bytes());
}

// Deterministic: the same key and message give the same ciphertext and shared secret. It draws
// nothing, so the latch is not consulted, and the message must be secret and fresh unless
// repeatable output is wanted.
MlKem768Encapsulation mlkem768_encapsulate_with_message(
    std::span<const std::uint8_t> encapsulation_key,
    std::span<const std::uint8_t, kMlKem768MessageBytes> message) {
  check_encapsulation_key(encapsulation_key);
  return encapsulate(encapsulation_key, message);
}

namespace {

void check_seed_length(std::span<const std::uint8_t> seed) {
  if (seed.size() != kMlKem768SeedBytes) {
    throw CryptoError::invalid_private_key(fmt::format(
        "ML-KEM-768 privkey wrong length (expected {}, got {})", kMlKem768SeedBytes, seed.size()));
  }
}

void check_ciphertext_length(std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextBytes) {
    throw CryptoError::serialization_error(
        fmt::format("ML-KEM-768 ciphertext wrong length (expected {}, got {})",
                    kMlKem768CiphertextBytes, ciphertext.size()));
  }
}

// Constant time in the ciphertext; a failed re-encryption selects the key derived from z.
MlKem768SharedSecret decapsulate_expanded(const std::uint8_t* expanded,
                                          std::span<const std::uint8_t> ciphertext) {
  MlKem768SharedSecret secret;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(secret.data(), ciphertext.data(), expanded);
  return secret;
}

}  // namespace

// Wrong lengths throw, but a corrupted ciphertext of the right length does not: it yields a
// different secret derived from z, so callers learn of the mismatch only when the secrets disagree
// later.
MlKem768SharedSecret mlkem768_decapsulate(std::span<const std::uint8_t> seed,
                                          std::span<const std::uint8_t> ciphertext) {
  check_seed_length(seed);
  check_ciphertext_length(ciphertext);
  MlKem768EncapsulationKey encapsulation_key;
  ExpandedKey expanded;
  keygen_from_seed(seed.data(), encapsulation_key, expanded);
  return decapsulate_expanded(expanded.bytes.data(), ciphertext);
}

static_assert(MlKem768DecapsulationKey::kExpandedBytes == kExpandedKeyBytes);

// Expands the seed once, so that decapsulate skips the key generation which mlkem768_decapsulate
// repeats on each call.
MlKem768DecapsulationKey::MlKem768DecapsulationKey(std::span<const std::uint8_t> seed) {
  check_seed_length(seed);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(encapsulation_key_.data(), expanded_.data(),
                                                   seed.data());
}

MlKem768SharedSecret MlKem768DecapsulationKey::decapsulate(
    std::span<const std::uint8_t> ciphertext) const {
  check_ciphertext_length(ciphertext);
  return decapsulate_expanded(expanded_.bytes().data(), ciphertext);
}

}  // namespace fenra::crypto
