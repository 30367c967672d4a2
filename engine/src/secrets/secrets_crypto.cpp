/*
 * Supplies the cryptographic steps for sealing secrets: random salts and nonces, a per-secret key
 * derived from the master key, AES-256-GCM, and a keyed digest of the plaintext. To seal, a caller
 * draws a salt and a nonce, derives the key and encrypts; to open, it derives the key again from
 * the stored salt. Wrong input lengths to the derivation and the cipher are invalid-argument
 * errors, and failures of their primitives are crypto errors.
 */
#include "fenra/engine/secrets/secrets_crypto.hpp"

#include <string>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/store/secrets.hpp"

namespace fenra::engine::secrets {

using store::secrets::SecretsError;

namespace {

Bytes random_bytes(std::size_t size) {
  Bytes out(size, 0);
  try {
    crypto::fill_random(out);
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("random: ") + error.what());
  }
  return out;
}

void check_length(std::string_view name, ByteView value, std::size_t expected) {
  if (value.size() != expected) {
    throw SecretsError::invalid_argument(std::string(name) + " must be " +
                                         std::to_string(expected) + " bytes (got " +
                                         std::to_string(value.size()) + ")");
  }
}

}  // namespace

Bytes generate_secret_salt() { return random_bytes(kSecretSaltBytes); }
Bytes generate_secret_nonce() { return random_bytes(kSecretNonceBytes); }

// Salt and iteration count both shape the result, so a value sealed with one kSecretKeyIterations
// can't be opened with another.
Bytes derive_secret_key(ByteView master_key, ByteView salt) {
  check_length("master_key", master_key, 32);
  check_length("salt", salt, kSecretSaltBytes);
  Bytes key;
  try {
    key = crypto::pbkdf2_hmac_sha256(master_key, salt, kSecretKeyIterations, 32);
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("pbkdf2: ") + error.what());
  }
  if (key.size() != 32) {
    throw SecretsError::crypto("pbkdf2 returned " + std::to_string(key.size()) +
                               " bytes; expected 32");
  }
  return key;
}

Bytes aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext) {
  // The lengths must be checked first: the views below take 32 and 12 bytes from bare pointers and
  // would read past the end of shorter input.
  check_length("key", key, crypto::kAes256GcmKeyBytes);
  check_length("nonce", nonce, crypto::kAes256GcmNonceBytes);
  try {
    return crypto::aes256_gcm_seal(crypto::Aes256GcmKey(key.data(), 32),
                                   crypto::Aes256GcmNonce(nonce.data(), 12), plaintext);
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("aes-gcm encrypt: ") + error.what());
  }
}

// GCM authenticates what it opens, so a wrong key or nonce or a changed byte ends in an error, not
// in wrong plaintext.
Bytes aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed) {
  check_length("key", key, crypto::kAes256GcmKeyBytes);
  check_length("nonce", nonce, crypto::kAes256GcmNonceBytes);
  try {
    return crypto::aes256_gcm_open(crypto::Aes256GcmKey(key.data(), 32),
                                   crypto::Aes256GcmNonce(nonce.data(), 12), sealed);
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("aes-gcm decrypt: ") + error.what());
  }
}

// Equal plaintexts give equal digests under the same master key, which allows comparison without
// the plaintext. Digests made under different master keys can't be compared.
std::array<std::uint8_t, 32> compute_content_hmac(ByteView master_key, std::string_view plaintext) {
  return crypto::hmac_sha256(
      master_key,
      ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

}  // namespace fenra::engine::secrets
