// The self-retention wrap and the v2 recipient wrap of a DEK (see key_grant_wrap.hpp).

#include "blob/key_grant_wrap.hpp"

#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::store::sqlite {

namespace {

// Also the split point of a self-retention frame, so wrap_dek and unwrap_self_wrapped_dek must
// agree on it.
constexpr std::size_t kNonceBytes = crypto::kAes256GcmNonceBytes;
// Feeds every v2 key derivation: with a different string, wraps already stored would derive
// another key and no longer open.
constexpr std::string_view kWrapInfo = "dhks-key-grant/v2";

// Wipes a heap buffer of key material when it goes out of scope.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  // Wipes only the buffer held at destruction. A vector that reallocates while being filled frees
  // its old buffer unwiped, so reserve the full size before appending secrets.
  ~WipedBytes() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

// The text a primitive's failure contributes to a wrap error: the variant's own reason where it
// has one (e.g. "AES-256-GCM open failed (tag mismatch or malformed ciphertext)").
std::string cause_of(const crypto::CryptoError& error) {
  return error.text().empty() ? std::string(error.what()) : error.text();
}

// The plaintext must be exactly 32 bytes: std::copy does not check the destination's size, so both
// unwrap functions test the length before calling this.
Dek dek_from(std::span<const std::uint8_t> plaintext) {
  Dek dek;
  std::copy(plaintext.begin(), plaintext.end(), dek.mutable_bytes().begin());
  return dek;
}

// HKDF-SHA256 of (x25519 secret || ML-KEM secret), salted with the four public values.
WipedBytes wrap_key(std::span<const std::uint8_t> x25519_secret,
                    std::span<const std::uint8_t> ml_kem_secret,
                    std::span<const std::uint8_t> ephemeral_public,
                    std::span<const std::uint8_t> recipient_x25519_public,
                    std::span<const std::uint8_t> ml_kem_ciphertext,
                    std::span<const std::uint8_t> recipient_ml_kem_public) {
  WipedBytes ikm;
  // Reserving the exact total (32 + 32 = 64 bytes) keeps the second insert from reallocating,
  // which would leave a copy of the X25519 secret in freed memory.
  ikm.bytes.reserve(x25519_secret.size() + ml_kem_secret.size());
  ikm.bytes.insert(ikm.bytes.end(), x25519_secret.begin(), x25519_secret.end());
  ikm.bytes.insert(ikm.bytes.end(), ml_kem_secret.begin(), ml_kem_secret.end());
  std::vector<std::uint8_t> salt;
  salt.reserve(ephemeral_public.size() + recipient_x25519_public.size() + ml_kem_ciphertext.size() +
               recipient_ml_kem_public.size());
  // The order is part of the key: wrapping and unwrapping must concatenate the same four values
  // identically or the derived keys differ. For ML-KEM-768 that is 32 + 32 + 1088 + 1184 = 2336
  // bytes. All of it is public, so a plain vector is enough.
  for (std::span<const std::uint8_t> field :
       {ephemeral_public, recipient_x25519_public, ml_kem_ciphertext, recipient_ml_kem_public}) {
    salt.insert(salt.end(), field.begin(), field.end());
  }
  const auto* info = reinterpret_cast<const std::uint8_t*>(kWrapInfo.data());
  // 32 output bytes make an AES-256 key, and both callers view exactly that many through a
  // fixed-size span.
  return WipedBytes{crypto::hkdf_sha256(ikm.bytes, salt, {info, kWrapInfo.size()}, 32)};
}

// One Base64 member of a v2 envelope.
std::vector<std::uint8_t> envelope_member(const base::json::Value& envelope,
                                          std::string_view field) {
  const base::json::Value* value = envelope.find(field);
  // An absent member and one of another JSON type give the same "missing" error; only text that
  // fails Base64 decoding reports a cause.
  if (value == nullptr || !value->is_string()) {
    throw AtRestError::crypto("v2 envelope: missing " + std::string(field));
  }
  try {
    return base::base64_decode(value->as_string());
  } catch (const base::EncodingError& error) {
    throw AtRestError::crypto("v2 envelope " + std::string(field) + ": " + error.what());
  }
}

}  // namespace

AtRestError AtRestError::crypto(std::string message) {
  // The display text is built before message is moved into the error; the other factories keep
  // this order too. For "nonce is 8 bytes", what() reads "at-rest crypto: nonce is 8 bytes" while
  // message() stays "nonce is 8 bytes".
  std::string text = "at-rest crypto: " + message;
  return AtRestError(Kind::Crypto, std::move(text), std::move(message));
}
AtRestError AtRestError::envelope_decode(std::string message) {
  std::string text = "at-rest envelope decode: " + message;
  return AtRestError(Kind::EnvelopeDecode, std::move(text), std::move(message));
}
AtRestError AtRestError::invalid_length(std::string message) {
  std::string text = "at-rest invalid length: " + message;
  return AtRestError(Kind::InvalidLength, std::move(text), std::move(message));
}
AtRestError AtRestError::seal_did_not_open(std::string message) {
  std::string text = "at-rest seal did not open: " + message;
  return AtRestError(Kind::SealDidNotOpen, std::move(text), std::move(message));
}

std::string wrap_dek(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> dek) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  try {
    // The same key may wrap many DEKs, so the nonce has to be new on each call: AES-GCM loses its
    // protection when a nonce repeats under one key.
    crypto::fill_random(nonce);
  } catch (const crypto::CryptoError& error) {
    throw AtRestError::crypto(std::string("random nonce: ") + error.what());
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = crypto::aes256_gcm_seal(key, nonce, dek);
  } catch (const crypto::CryptoError& error) {
    throw AtRestError::crypto("aes-gcm wrap dek: " + cause_of(error));
  }
  // The nonce goes first so the unwrap can cut it off by position. A 32-byte DEK gives 12 + 32 +
  // 16 (tag) = 60 bytes, which is 80 Base64 characters.
  std::vector<std::uint8_t> framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  return base::base64_encode(framed);
}

Dek unwrap_self_wrapped_dek(std::span<const std::uint8_t, 32> content_master,
                            std::string_view wrap) {
  std::vector<std::uint8_t> framed;
  try {
    framed = base::base64_decode(wrap);
  } catch (const base::EncodingError& error) {
    throw AtRestError::envelope_decode(std::string("self-wrap base64: ") + error.what());
  }
  // Guards the first and subspan calls below, which are undefined on a shorter buffer. Exactly 12
  // bytes passes here with an empty ciphertext, which is left to the open to judge.
  if (framed.size() < kNonceBytes) {
    throw AtRestError::envelope_decode("self-wrap is " + std::to_string(framed.size()) +
                                       " bytes, shorter than the " + std::to_string(kNonceBytes) +
                                       "-byte nonce");
  }
  const std::span<const std::uint8_t> all(framed);
  // Declared outside the try so that the DEK bytes are wiped on every way out, including the
  // length error below.
  WipedBytes plaintext;
  try {
    plaintext.bytes =
        crypto::aes256_gcm_open(content_master, all.first<kNonceBytes>(), all.subspan(kNonceBytes));
  } catch (const crypto::CryptoError& error) {
    throw AtRestError::crypto("aes-gcm unwrap dek: " + cause_of(error));
  }
  // A good tag proves the content master sealed these bytes, not that there are 32 of them, and
  // dek_from relies on that length.
  if (plaintext.bytes.size() != Dek::size()) {
    throw AtRestError::invalid_length("unwrapped DEK is " + std::to_string(plaintext.bytes.size()) +
                                      " bytes, expected " + std::to_string(Dek::size()));
  }
  return dek_from(plaintext.bytes);
}

std::string wrap_key_grant_v2(std::string_view recipient_x25519_b64,
                              std::string_view recipient_ml_kem_768_b64,
                              std::span<const std::uint8_t, 32> dek) {
  std::vector<std::uint8_t> x25519_public;
  try {
    x25519_public = base::base64_decode(recipient_x25519_b64);
  } catch (const base::EncodingError& error) {
    throw AtRestError::crypto(std::string("recipient x25519 base64: ") + error.what());
  }
  // Must come before the fixed-size span below, which would otherwise read past the end of a short
  // key.
  if (x25519_public.size() != crypto::kX25519KeyBytes) {
    throw AtRestError::crypto("x25519 pubkey is " + std::to_string(x25519_public.size()) +
                              " bytes, expected 32");
  }
  std::vector<std::uint8_t> ml_kem_public;
  try {
    ml_kem_public = base::base64_decode(recipient_ml_kem_768_b64);
  } catch (const base::EncodingError& error) {
    throw AtRestError::crypto(std::string("recipient ml-kem base64: ") + error.what());
  }

  base::json::Object object;
  try {
    const std::span<const std::uint8_t, crypto::kX25519KeyBytes> peer(x25519_public.data(),
                                                                      crypto::kX25519KeyBytes);
    // A new ephemeral key pair for each wrap means that wrapping the same DEK twice for one
    // recipient uses two different wrap keys.
    const crypto::X25519EphemeralAgreement agreement = crypto::x25519_ephemeral_agree(peer);
    const crypto::MlKem768Encapsulation encapsulation = crypto::mlkem768_encapsulate(ml_kem_public);
    // Both secrets enter the derivation, so opening the wrap takes the recipient's X25519 and
    // ML-KEM private halves together. The recipient repeats this call with the ephemeral key and
    // ciphertext taken from the envelope.
    const WipedBytes key = wrap_key(agreement.shared_secret.bytes(),
                                    encapsulation.shared_secret.bytes(), agreement.ephemeral_public,
                                    x25519_public, encapsulation.ciphertext, ml_kem_public);
    std::array<std::uint8_t, kNonceBytes> nonce{};
    crypto::fill_random(nonce);
    const std::vector<std::uint8_t> sealed = crypto::aes256_gcm_seal(
        std::span<const std::uint8_t, 32>(key.bytes.data(), 32), nonce, dek);
    // Ascending member names: the compact form the wrap writes.
    object.push_back("algorithm", std::string(kKeyGrantWrapV2Algorithm));
    // Sealing 32 bytes adds a 16-byte tag, so this member holds 48 bytes as 64 characters. The
    // nonce travels in its own member, unlike in the self-retention frame.
    object.push_back("ciphertext_b64", base::base64_encode(sealed));
    object.push_back("ephemeral_x25519_public_key_b64",
                     base::base64_encode(agreement.ephemeral_public));
    object.push_back("ml_kem_ciphertext_b64", base::base64_encode(encapsulation.ciphertext));
    object.push_back("nonce_b64", base::base64_encode(nonce));
  } catch (const crypto::CryptoError& error) {
    throw AtRestError::crypto("key_grant v2 wrap: " + cause_of(error));
  }
  return base::json::write_compact(base::json::Value(std::move(object)));
}

Dek unwrap_key_grant_v2(const federation::ContentKemPrivateHalves& halves, std::string_view envelope_text) {
  base::json::Value envelope;
  try {
    envelope = base::json::parse(envelope_text);
  } catch (const base::json::ParseError& error) {
    throw AtRestError::crypto(std::string("v2 envelope decode: ") + error.what());
  }
  const base::json::Value* algorithm = envelope.find("algorithm");
  if (algorithm == nullptr || !algorithm->is_string()) {
    throw AtRestError::crypto("v2 envelope: missing algorithm");
  }
  // Compared before the other members are read, so an envelope of another scheme is reported by
  // its algorithm name and not as a missing field.
  if (algorithm->as_string() != kKeyGrantWrapV2Algorithm) {
    throw AtRestError::crypto("v2 envelope: algorithm " + algorithm->as_string() +
                              " is not the v2 hybrid wrap identifier");
  }
  // Each length is checked as soon as its member is decoded, before the next is read.
  const std::vector<std::uint8_t> ephemeral =
      envelope_member(envelope, "ephemeral_x25519_public_key_b64");
  // The agreement below views this buffer as exactly 32 bytes, so any other length has to stop
  // here.
  if (ephemeral.size() != crypto::kX25519KeyBytes) {
    throw AtRestError::crypto("ephemeral x25519 is " + std::to_string(ephemeral.size()) + " bytes");
  }
  const std::vector<std::uint8_t> nonce = envelope_member(envelope, "nonce_b64");
  // The open reads exactly 12 bytes from this buffer through a fixed-size span.
  if (nonce.size() != kNonceBytes) {
    throw AtRestError::crypto("nonce is " + std::to_string(nonce.size()) + " bytes");
  }
  const std::vector<std::uint8_t> ml_kem_ciphertext =
      envelope_member(envelope, "ml_kem_ciphertext_b64");
  const std::vector<std::uint8_t> sealed = envelope_member(envelope, "ciphertext_b64");

  try {
    // The salt needs the recipient's X25519 public key, which the envelope does not carry, so it
    // is derived from the private half. An envelope made for another key therefore gets a
    // different salt as well as a different secret.
    const crypto::X25519PublicKey own_public = crypto::x25519_public_key(halves.x25519_private);
    const crypto::X25519SharedSecret x25519_secret = crypto::x25519(
        halves.x25519_private, std::span<const std::uint8_t, crypto::kX25519KeyBytes>(
                                   ephemeral.data(), crypto::kX25519KeyBytes));
    // ML-KEM decapsulation answers a well-sized ciphertext made for another key with an unrelated
    // secret, not an error. Such a mismatch shows up only when the AES-GCM open below rejects the
    // tag.
    const crypto::MlKem768SharedSecret ml_kem_secret =
        crypto::mlkem768_decapsulate(halves.ml_kem_768_private, ml_kem_ciphertext);
    // Same argument order as in wrap_key_grant_v2; swapping any two here alone would make every v2
    // envelope fail to open.
    const WipedBytes key = wrap_key(x25519_secret.bytes(), ml_kem_secret.bytes(), ephemeral,
                                    own_public, ml_kem_ciphertext, halves.ml_kem_768_public);
    WipedBytes plaintext{crypto::aes256_gcm_open(
        std::span<const std::uint8_t, 32>(key.bytes.data(), 32),
        std::span<const std::uint8_t, kNonceBytes>(nonce.data(), kNonceBytes), sealed)};
    if (plaintext.bytes.size() != Dek::size()) {
      // This is an AtRestError, which the CryptoError handler below does not catch, so the
      // "key_grant v2 unwrap: " prefix is written out here.
      throw AtRestError::crypto(
          "key_grant v2 unwrap: key_grant unwrap: expected 32-byte DEK, got " +
          std::to_string(plaintext.bytes.size()) + " bytes");
    }
    return dek_from(plaintext.bytes);
  } catch (const crypto::CryptoError& error) {
    throw AtRestError::crypto("key_grant v2 unwrap: " + cause_of(error));
  }
}

}  // namespace fenra::store::sqlite
