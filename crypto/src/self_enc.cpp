/*
 * Turns one Ed25519 seed into an X25519 key pair and an ML-KEM-768 seed with its encapsulation
 * key, drawing no randomness. Both secrets come from expand under one shared salt and differ by
 * their info string; the public halves are then computed from them. The last function returns just
 * those public halves, as base64.
 */
#include "fenra/crypto/self_enc.hpp"

#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"

namespace fenra::crypto {
namespace {

// Part of the derivation: changing a byte of the salt or of an info string gives different keys
// for the same seed.
constexpr std::string_view kSalt = "FENRA-self-enc-v1";
constexpr std::string_view kX25519Info = "fenra/self-enc/x25519/v1";
constexpr std::string_view kMlKemInfo = "fenra/self-enc/ml-kem-768/v1";

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA256 with the self-encryption salt; each output runs its own extract over the seed.
template <std::size_t N>
SecretBytes<N> expand(ByteView seed, std::string_view info) {
  std::vector<std::uint8_t> okm = hkdf_sha256(seed, bytes_of(kSalt), bytes_of(info), N);
  // first<N>() needs at least N bytes, which is why HKDF is asked for exactly N.
  SecretBytes<N> out(std::span<const std::uint8_t>(okm).first<N>());
  // The vector would otherwise free its heap memory with the key material still in it.
  secure_wipe(okm.data(), okm.size());
  return out;
}

}  // namespace

X25519PrivateKey derive_self_enc_x25519_private(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed) {
  return expand<kX25519KeyBytes>(seed, kX25519Info);
}

SelfEncKeys derive_self_enc_keys(std::span<const std::uint8_t, kEd25519SeedBytes> seed) {
  SelfEncKeys keys;
  keys.x25519_private = derive_self_enc_x25519_private(seed);
  keys.x25519_public = x25519_public_key(keys.x25519_private.bytes());
  keys.ml_kem_seed = expand<kMlKem768SeedBytes>(seed, kMlKemInfo);
  MlKem768KeyPair pair = mlkem768_keypair_from_seed(keys.ml_kem_seed.bytes());
  keys.ml_kem_encapsulation_key = pair.encapsulation_key;
  return keys;
}

SelfEncPublicKeysB64 self_enc_public_keys_from_seed(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed) {
  try {
    const SelfEncKeys keys = derive_self_enc_keys(seed);
    return {base::base64_encode(keys.x25519_public),
            base::base64_encode(keys.ml_kem_encapsulation_key)};
  } catch (const CryptoError& error) {
    // A CryptoError from either half of the derivation leaves as base::Error with this prefix;
    // other exception types pass unchanged.
    throw base::Error(std::string("derive self ML-KEM-768 content-enc key: ") + error.what());
  }
}

}  // namespace fenra::crypto
