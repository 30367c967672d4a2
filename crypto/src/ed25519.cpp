#include "fenra/crypto/ed25519.hpp"

#include <sodium.h>

#include <memory>

#include "fenra/crypto/error.hpp"

namespace fenra::crypto {
namespace {

static_assert(kEd25519SeedBytes == crypto_sign_SEEDBYTES);
static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);

void init_sodium() noexcept {
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
}

}  // namespace

// libsodium's secret key is seed || public key; the seed is its first half.
struct Ed25519KeyPair::Secret {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key;
  Ed25519PublicKey public_key;

  ~Secret() { sodium_memzero(secret_key.data(), secret_key.size()); }
};

Ed25519KeyPair::Ed25519KeyPair(std::unique_ptr<Secret> secret) noexcept
    : secret_(std::move(secret)) {}
Ed25519KeyPair::~Ed25519KeyPair() = default;
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&&) noexcept = default;

const Ed25519PublicKey& Ed25519KeyPair::public_key() const noexcept { return secret_->public_key; }

std::span<const std::uint8_t, kEd25519SeedBytes> Ed25519KeyPair::seed() const noexcept {
  return std::span<const std::uint8_t>(secret_->secret_key).first<kEd25519SeedBytes>();
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const noexcept {
  Ed25519Signature signature;
  // Cannot fail: the key was expanded by libsodium itself.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_->secret_key.data());
  return signature;
}

Ed25519KeyPair ed25519_keypair_from_seed(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed) noexcept {
  init_sodium();
  // A failed allocation here terminates (noexcept), as any allocation failure of a key would.
  auto secret = std::make_unique<Ed25519KeyPair::Secret>();
  crypto_sign_seed_keypair(secret->public_key.data(), secret->secret_key.data(), seed.data());
  return Ed25519KeyPair(std::move(secret));
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  init_sodium();
  // libsodium (1.0.16 and later, built without ED25519_COMPAT as Debian builds it) refuses
  // S >= L, a small-order R, a non-canonical or small-order public key, and compares the
  // recomputed R byte for byte, so a non-canonical R fails as well.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key) noexcept {
  if (public_key.size() != kEd25519PublicKeyBytes) return false;
  init_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_point_decompresses(std::span<const std::uint8_t> public_key) noexcept {
  if (public_key.size() != kEd25519PublicKeyBytes) return false;
  // The point addition decodes both operands and refuses one that is not on the curve.
  std::array<std::uint8_t, crypto_core_ed25519_BYTES> sum{};
  std::array<std::uint8_t, crypto_core_ed25519_BYTES> base;  // the base point B
  base.fill(0x66);
  base[0] = 0x58;
  init_sodium();
  return crypto_core_ed25519_add(sum.data(), public_key.data(), base.data()) == 0;
}

bool ed25519_verify_checked(std::span<const std::uint8_t, kEd25519PublicKeyBytes> public_key,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
  if (ed25519_verify(public_key, message, signature)) return true;
  // Other refusals of strict verification (small order, non-canonical) stay plain mismatches.
  if (!ed25519_point_decompresses(public_key)) {
    throw CryptoError::invalid_public_key("Ed25519 public key is not a valid curve point");
  }
  return false;
}

}  // namespace fenra::crypto
