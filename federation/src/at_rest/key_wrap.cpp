// The self-wrap and the v2 hybrid wrap of a DEK (see key_wrap.hpp).

#include "fenra/federation/at_rest/key_wrap.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

constexpr std::size_t kNonceBytes = crypto::kAes256GcmNonceBytes;
constexpr std::string_view kGrantKdfInfo = "dhks-key-grant/v2";

// A heap buffer of key material, wiped when it goes out of scope.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  WipedBytes() = default;
  explicit WipedBytes(std::vector<std::uint8_t> value) : bytes(std::move(value)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { crypto::secure_wipe(bytes.data(), bytes.capacity()); }
};

// The reason a primitive gives ("AES-256-GCM open failed (...)"), or its display without one.
std::string reason_of(const crypto::CryptoError& error) {
  return error.text().empty() ? std::string(error.what()) : error.text();
}

Dek dek_from(std::span<const std::uint8_t> plaintext) {
  Dek dek;
  std::copy(plaintext.begin(), plaintext.end(), dek.mutable_bytes().begin());
  return dek;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  return base::base64_decode(text);  // standard alphabet, canonical padding only
}

// One base64 member of a v2 envelope.
std::vector<std::uint8_t> envelope_member(const base::json::Value& envelope,
                                          std::string_view member) {
  const base::json::Value* value = envelope.find(member);
  if (value == nullptr || !value->is_string()) {
    throw AtRestCryptoError::envelope_decode("v2 envelope: missing " + std::string(member));
  }
  try {
    return decode_base64(value->as_string());
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode("v2 envelope " + std::string(member) + ": " +
                                             error.what());
  }
}

}  // namespace

std::string wrap_dek_for_persist(DekView kek, DekView dek) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  try {
    crypto::fill_random(nonce);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto(std::string("random nonce: ") + error.what());
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = crypto::aes256_gcm_seal(kek, nonce, dek);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto("aes-gcm wrap dek: " + reason_of(error));
  }
  std::vector<std::uint8_t> framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  return base::base64_encode(framed);
}

Dek unwrap_self_wrapped_dek(DekView content_master, std::string_view wrap) {
  std::vector<std::uint8_t> framed;
  try {
    framed = decode_base64(wrap);
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("self-wrap base64: ") + error.what());
  }
  if (framed.size() < kNonceBytes) {
    throw AtRestCryptoError::envelope_decode("self-wrap is " + std::to_string(framed.size()) +
                                             " bytes, shorter than the " +
                                             std::to_string(kNonceBytes) + "-byte nonce");
  }
  const std::span<const std::uint8_t> all(framed);
  WipedBytes plaintext;
  try {
    plaintext.bytes = crypto::aes256_gcm_open(content_master, all.first<kNonceBytes>(),
                                              all.subspan(kNonceBytes));
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto("aes-gcm unwrap dek: " + reason_of(error));
  }
  if (plaintext.bytes.size() != Dek::size()) {
    throw AtRestCryptoError::invalid_length("unwrapped DEK is " +
                                            std::to_string(plaintext.bytes.size()) +
                                            " bytes, expected " + std::to_string(Dek::size()));
  }
  return dek_from(plaintext.bytes);
}

crypto::SecretBytes<32> grant_kdf_v2(ByteView x25519_secret, ByteView ml_kem_secret,
                                     ByteView ephemeral_public, ByteView recipient_x25519_public,
                                     ByteView ml_kem_ciphertext,
                                     ByteView recipient_ml_kem_public) {
  WipedBytes ikm;
  ikm.bytes.reserve(x25519_secret.size() + ml_kem_secret.size());
  ikm.bytes.insert(ikm.bytes.end(), x25519_secret.begin(), x25519_secret.end());
  ikm.bytes.insert(ikm.bytes.end(), ml_kem_secret.begin(), ml_kem_secret.end());
  std::vector<std::uint8_t> salt;
  salt.reserve(ephemeral_public.size() + recipient_x25519_public.size() +
               ml_kem_ciphertext.size() + recipient_ml_kem_public.size());
  for (ByteView part :
       {ephemeral_public, recipient_x25519_public, ml_kem_ciphertext, recipient_ml_kem_public}) {
    salt.insert(salt.end(), part.begin(), part.end());
  }
  const auto* info = reinterpret_cast<const std::uint8_t*>(kGrantKdfInfo.data());
  const WipedBytes key(crypto::hkdf_sha256(ikm.bytes, salt, {info, kGrantKdfInfo.size()}, 32));
  return crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key.bytes.data(), 32));
}

HybridWrap hybrid_wrap_v2(std::span<const std::uint8_t, 32> recipient_x25519_public,
                          ByteView recipient_ml_kem_public, DekView dek) {
  HybridWrap wrap;
  const crypto::X25519EphemeralAgreement agreement =
      crypto::x25519_ephemeral_agree(recipient_x25519_public);
  const crypto::MlKem768Encapsulation encapsulation =
      crypto::mlkem768_encapsulate(recipient_ml_kem_public);
  const crypto::SecretBytes<32> kek =
      grant_kdf_v2(agreement.shared_secret.bytes(), encapsulation.shared_secret.bytes(),
                   agreement.ephemeral_public, recipient_x25519_public, encapsulation.ciphertext,
                   recipient_ml_kem_public);
  crypto::fill_random(wrap.nonce);
  wrap.sealed_dek = crypto::aes256_gcm_seal(kek.bytes(), wrap.nonce, dek);
  wrap.ml_kem_ciphertext = encapsulation.ciphertext;
  wrap.ephemeral_public = agreement.ephemeral_public;
  return wrap;
}

Dek hybrid_unwrap_v2(const ContentKemPrivateHalves& halves,
                     std::span<const std::uint8_t, 32> ephemeral_public,
                     ByteView ml_kem_ciphertext, ByteView sealed_dek, const Nonce& nonce) {
  const crypto::X25519PublicKey own_public = crypto::x25519_public_key(halves.x25519_private);
  const crypto::X25519SharedSecret x25519_secret =
      crypto::x25519(halves.x25519_private, ephemeral_public);
  const crypto::MlKem768SharedSecret ml_kem_secret =
      crypto::mlkem768_decapsulate(halves.ml_kem_768_private, ml_kem_ciphertext);
  const crypto::SecretBytes<32> kek =
      grant_kdf_v2(x25519_secret.bytes(), ml_kem_secret.bytes(), ephemeral_public, own_public,
                   ml_kem_ciphertext, halves.ml_kem_768_public);
  const WipedBytes plaintext(crypto::aes256_gcm_open(kek.bytes(), nonce, sealed_dek));
  if (plaintext.bytes.size() != Dek::size()) {
    throw AtRestCryptoError::crypto("key_grant v2 unwrap: unwrapped DEK is " +
                                    std::to_string(plaintext.bytes.size()) + " bytes, expected " +
                                    std::to_string(Dek::size()));
  }
  return dek_from(plaintext.bytes);
}

std::string wrap_key_grant_v2(std::string_view recipient_x25519_b64,
                              std::string_view recipient_ml_kem_768_b64, DekView dek) {
  std::vector<std::uint8_t> x25519_public;
  try {
    x25519_public = decode_base64(recipient_x25519_b64);
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("recipient x25519 base64: ") +
                                             error.what());
  }
  if (x25519_public.size() != crypto::kX25519KeyBytes) {
    throw AtRestCryptoError::invalid_length("x25519 pubkey is " +
                                            std::to_string(x25519_public.size()) +
                                            " bytes, expected 32");
  }
  std::vector<std::uint8_t> ml_kem_public;
  try {
    ml_kem_public = decode_base64(recipient_ml_kem_768_b64);
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("recipient ml-kem base64: ") +
                                             error.what());
  }

  HybridWrap wrap;
  try {
    wrap = hybrid_wrap_v2(
        std::span<const std::uint8_t, 32>(x25519_public.data(), crypto::kX25519KeyBytes),
        ml_kem_public, dek);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto("key_grant v2 wrap: " + reason_of(error));
  }
  try {
    base::json::Object object;
    object.push_back("algorithm", std::string(kKeyGrantWrapV2Algorithm));
    object.push_back("ciphertext_b64", base::base64_encode(wrap.sealed_dek));
    object.push_back("ephemeral_x25519_public_key_b64",
                     base::base64_encode(wrap.ephemeral_public));
    object.push_back("ml_kem_ciphertext_b64", base::base64_encode(wrap.ml_kem_ciphertext));
    object.push_back("nonce_b64", base::base64_encode(wrap.nonce));
    return base::json::write_compact(base::json::Value(std::move(object)));
  } catch (const base::Error& error) {
    throw AtRestCryptoError::crypto(std::string("v2 envelope encode: ") + error.what());
  }
}

Dek unwrap_key_grant_v2(const ContentKemPrivateHalves& halves, std::string_view envelope_text) {
  base::json::Value envelope;
  try {
    envelope = base::json::parse(envelope_text);
  } catch (const base::json::ParseError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("v2 envelope decode: ") + error.what());
  }
  const base::json::Value* algorithm = envelope.find("algorithm");
  if (algorithm == nullptr || !algorithm->is_string()) {
    throw AtRestCryptoError::envelope_decode("v2 envelope: missing algorithm");
  }
  if (algorithm->as_string() != kKeyGrantWrapV2Algorithm) {
    throw AtRestCryptoError::crypto("v2 envelope: algorithm " +
                                    blob::quoted_debug(algorithm->as_string()) +
                                    " is not the v2 hybrid wrap identifier");
  }
  // Each length is checked as soon as its member is decoded, before the next is read.
  const std::vector<std::uint8_t> ephemeral =
      envelope_member(envelope, "ephemeral_x25519_public_key_b64");
  if (ephemeral.size() != crypto::kX25519KeyBytes) {
    throw AtRestCryptoError::invalid_length("ephemeral x25519 is " +
                                            std::to_string(ephemeral.size()) + " bytes");
  }
  const std::vector<std::uint8_t> nonce_bytes = envelope_member(envelope, "nonce_b64");
  if (nonce_bytes.size() != kNonceBytes) {
    throw AtRestCryptoError::invalid_length("nonce is " + std::to_string(nonce_bytes.size()) +
                                            " bytes");
  }
  const std::vector<std::uint8_t> ml_kem_ciphertext =
      envelope_member(envelope, "ml_kem_ciphertext_b64");
  const std::vector<std::uint8_t> sealed = envelope_member(envelope, "ciphertext_b64");

  Nonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  try {
    return hybrid_unwrap_v2(
        halves, std::span<const std::uint8_t, 32>(ephemeral.data(), crypto::kX25519KeyBytes),
        ml_kem_ciphertext, sealed, nonce);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto("key_grant v2 unwrap: " + reason_of(error));
  }
}

}  // namespace fenra::federation::at_rest
