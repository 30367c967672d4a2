#include "fenra/crypto/x25519.hpp"

#include <sodium.h>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto {
namespace {

constexpr const char* kRngRefusal =
    "OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";

// Selects libsodium's fastest scalar multiplication; thread-safe and idempotent. A failure only
// means the portable implementation stays selected, which computes the same values.
void init_sodium() noexcept {
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
}

void refuse_on_failed_latch() {
  if (rng_health_latch() == RngLatch::Failed) {
    throw CryptoError::rng_health_check_failed(kRngRefusal);
  }
}

}  // namespace


X25519PublicKey x25519_public_key(
    std::span<const std::uint8_t, kX25519KeyBytes> private_key) noexcept {
  init_sodium();
  X25519PublicKey public_key;
  // Clamps internally; a clamped scalar is never zero mod the group order, so this cannot fail.
  crypto_scalarmult_base(public_key.data(), private_key.data());
  return public_key;
}

X25519SharedSecret x25519(std::span<const std::uint8_t, kX25519KeyBytes> private_key,
                          std::span<const std::uint8_t, kX25519KeyBytes> peer) noexcept {
  init_sodium();
  X25519SharedSecret secret;
  // libsodium's one refusal is an all-zero result (a small-order peer). That result is the
  // correct X25519 value and is accepted here; whether the library wrote it or not, the
  // refusal stands for exactly zero, so the secret is set to zero explicitly.
  if (crypto_scalarmult(secret.data(), private_key.data(), peer.data()) != 0) {
    sodium_memzero(secret.data(), secret.size());
  }
  return secret;
}

X25519KeyPair x25519_generate() {
  refuse_on_failed_latch();
  X25519KeyPair pair;
  fill_random(pair.private_key.mutable_bytes());
  pair.public_key = x25519_public_key(pair.private_key.bytes());
  return pair;
}

X25519EphemeralAgreement x25519_ephemeral_agree(
    std::span<const std::uint8_t, kX25519KeyBytes> peer) {
  refuse_on_failed_latch();
  X25519PrivateKey ephemeral;  // wiped on every way out
  fill_random(ephemeral.mutable_bytes());
  X25519EphemeralAgreement agreement;
  agreement.ephemeral_public = x25519_public_key(ephemeral.bytes());
  agreement.shared_secret = x25519(ephemeral.bytes(), peer);
  return agreement;
}

}  // namespace fenra::crypto
