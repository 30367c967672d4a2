/*
 * ML-DSA-65 key generation, signing and verification over PQClean's C functions. PQClean pulls its
 * randomness from a callback, so each key generation or signing call runs under a draw object:
 * SeededDraw serves fixed bytes, PqcleanDraw collects failures of the OS source. The draw's finish
 * must run after the call and before the output is returned, because it is what reports a bad
 * draw. Verification needs no draw.
 */
#include "fenra/crypto/mldsa65.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "fenra/crypto/error.hpp"
#include "pqclean_random.hpp"

// PQClean's headers carry no C++ linkage block.
extern "C" {
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

namespace fenra::crypto {

// PQClean gets bare pointers and writes by its own sizes, so a mismatch here would overrun the
// buffers below.
static_assert(kMlDsa65SigningKeyBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
static_assert(kMlDsa65VerifyingKeyBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(kMlDsa65SignatureBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);

// The destructor also runs when key generation throws halfway, so a partial signing key is wiped
// too; the verifying key is public and is left as it is.
struct MlDsa65KeyPair::Keys {
  std::array<std::uint8_t, kMlDsa65SigningKeyBytes> signing_key;
  std::array<std::uint8_t, kMlDsa65VerifyingKeyBytes> verifying_key;
  std::array<std::uint8_t, kMlDsa65SeedBytes> seed;

  ~Keys() {
    sodium_memzero(signing_key.data(), signing_key.size());
    sodium_memzero(seed.data(), seed.size());
  }
};

MlDsa65KeyPair::MlDsa65KeyPair(std::unique_ptr<Keys> keys) noexcept : keys_(std::move(keys)) {}
MlDsa65KeyPair::~MlDsa65KeyPair() = default;
MlDsa65KeyPair::MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair& MlDsa65KeyPair::operator=(MlDsa65KeyPair&&) noexcept = default;

// The view points into the heap-held Keys, so it survives a move of the pair but not the
// destruction of the pair that owns them. A moved-from pair holds no Keys; do not call the
// accessors on it.
std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> MlDsa65KeyPair::signing_key()
    const noexcept {
  return keys_->signing_key;
}

std::span<const std::uint8_t, kMlDsa65VerifyingKeyBytes> MlDsa65KeyPair::verifying_key()
    const noexcept {
  return keys_->verifying_key;
}

std::span<const std::uint8_t, kMlDsa65SeedBytes> MlDsa65KeyPair::seed() const noexcept {
  return keys_->seed;
}

MlDsa65KeyPair mldsa65_keypair_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kMlDsa65SeedBytes) {
    throw CryptoError::invalid_private_key(
        fmt::format("ML-DSA-65 seed must be {} bytes, got {}", kMlDsa65SeedBytes, seed.size()));
  }
  auto keys = std::make_unique<MlDsa65KeyPair::Keys>();
  std::copy(seed.begin(), seed.end(), keys->seed.begin());

  // PQClean's key generation draws ξ through randombytes; serve it our seed. The working copy
  // is wiped whatever happens.
  std::array<std::uint8_t, kMlDsa65SeedBytes> working;
  std::copy(seed.begin(), seed.end(), working.begin());
  struct Wipe {
    std::array<std::uint8_t, kMlDsa65SeedBytes>& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{working};

  // The draw reads working in place. Locals are destroyed in reverse order, so the draw is
  // disarmed before wipe clears the bytes it points at.
  detail::SeededDraw draw(working);
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(keys->verifying_key.data(),
                                                           keys->signing_key.data());
  // Disarms the thread and throws unless the seed was consumed exactly, so a key that does not
  // depend on the whole seed is never returned.
  draw.finish("ML-DSA-65");
  if (rc != 0) {
    throw CryptoError::key_generation_failed("ML-DSA-65 key generation failed");
  }
  return MlDsa65KeyPair(std::move(keys));
}

std::vector<std::uint8_t> mldsa65_sign(std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> key,
                                       std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> signature(kMlDsa65SignatureBytes);
  std::size_t written = 0;
  detail::PqcleanDraw draw;
  // The empty context (null, length 0) must match the one in mldsa65_verify, or these signatures
  // would not verify there.
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(
      signature.data(), &written, message.data(), message.size(), nullptr, 0, key.data());
  // A failed draw left rnd zeroed: the signature would be valid but not hedged; drop it.
  draw.finish();
  if (rc != 0 || written != kMlDsa65SignatureBytes) {
    throw CryptoError::signing_failed("ML-DSA-65 signing failed");
  }
  return signature;
}

std::vector<std::uint8_t> mldsa65_sign_deterministic(
    std::span<const std::uint8_t, kMlDsa65SigningKeyBytes> key,
    std::span<const std::uint8_t> message) {
  // PQClean draws rnd once per signature (before its rejection loop); serving it 32 zero bytes
  // from an armed draw is FIPS 204's deterministic variant and keeps the OS source untouched.
  static constexpr std::array<std::uint8_t, 32> kZeroRnd{};
  std::vector<std::uint8_t> signature(kMlDsa65SignatureBytes);
  std::size_t written = 0;
  detail::SeededDraw draw(kZeroRnd);
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(
      signature.data(), &written, message.data(), message.size(), nullptr, 0, key.data());
  bool drew_exactly_rnd = true;
  try {
    // finish reports a miscount as a key generation error; catching it lets callers see a signing
    // failure instead.
    draw.finish("ML-DSA-65");
  } catch (const CryptoError&) {
    drew_exactly_rnd = false;
  }
  if (rc != 0 || written != kMlDsa65SignatureBytes || !drew_exactly_rnd) {
    throw CryptoError::signing_failed("ML-DSA-65 signing failed");
  }
  return signature;
}

bool mldsa65_verify(std::span<const std::uint8_t, kMlDsa65VerifyingKeyBytes> key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
  // A wrong length gives false like any other rejection, since the function is noexcept.
  if (signature.size() != kMlDsa65SignatureBytes) return false;
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(),
                                                      message.data(), message.size(), nullptr, 0,
                                                      key.data()) == 0;
}

}  // namespace fenra::crypto
