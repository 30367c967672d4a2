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
#include "fenra/crypto/key_grant.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// Fixes where a self-wrap splits into nonce and ciphertext, and is also the nonce length demanded
// of a v2 envelope.
constexpr std::size_t kNonceBytes = crypto::kAes256GcmNonceBytes;

// A heap buffer of key material, wiped when it goes out of scope.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  WipedBytes() = default;
  // Takes the buffer over by move. A vector copied in would leave a second, unwiped buffer with
  // its old owner.
  explicit WipedBytes(std::vector<std::uint8_t> value) : bytes(std::move(value)) {}
  // Copying is barred so that key bytes do not spread to another buffer; declaring these also
  // keeps the compiler from supplying move operations.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // Wipes the capacity and not just the size, so bytes left behind by a shrink are covered as
  // well.
  ~WipedBytes() { crypto::secure_wipe(bytes.data(), bytes.capacity()); }
};

// The reason a primitive gives ("AES-256-GCM open failed (...)"), or its display without one.
std::string reason_of(const crypto::CryptoError& error) {
  return error.text().empty() ? std::string(error.what()) : error.text();
}

// The at-rest texts name the primitive's refusal: the inner CryptoError's reason, the AEAD's
// refusal for a sealed DEK that does not open, the grant's own text for an opened value that is
// not 32 bytes ("key_grant unwrap: expected 32-byte DEK, got {n} bytes").
std::string reason_of(const crypto::KeyGrantError& error) {
  switch (error.kind()) {
    case crypto::KeyGrantError::Kind::Crypto:
      // Relies on the Crypto kind carrying an inner error, since the pointer is dereferenced
      // without a test.
      return reason_of(*error.crypto_error());
    case crypto::KeyGrantError::Kind::WrapUnverified:
      return "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";
    case crypto::KeyGrantError::Kind::UnexpectedPlaintextLength:
      break;
  }
  return error.what();
}

// Copies as many bytes as it is given, so the caller must have checked that the length equals
// Dek::size(). A longer input would write past the DEK.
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
  // An absent member and one that is not a string give the same refusal; bad base64 gets a text of
  // its own that names the member.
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

// Produces base64 of nonce, ciphertext and tag in one run. For a 32-byte DEK that is 12 + 32 + 16
// = 60 bytes, or 80 characters of text. The key-encryption key is not identified in the result, so
// the caller has to know which one to use for unwrapping.
std::string wrap_dek_for_persist(DekView kek, DekView dek) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  try {
    // A new nonce for each wrap, because one key may wrap many DEKs and GCM does not tolerate a
    // repeated nonce under the same key.
    crypto::fill_random(nonce);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto(std::string("random nonce: ") + error.what());
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = crypto::aes256_gcm_seal(kek, nonce, dek);
  } catch (const crypto::CryptoError& error) {
    // The cipher's whole text ("AES-256-GCM encrypt failed: {reason}"), unlike the unwrap's.
    throw AtRestCryptoError::crypto(std::string("aes-gcm wrap dek: ") + error.what());
  }
  // The nonce goes first because unwrap_self_wrapped_dek cuts it off the front by its fixed
  // length.
  std::vector<std::uint8_t> framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  return base::base64_encode(framed);
}

// Reverses wrap_dek_for_persist: decode, split at the nonce length, open, check the size. The
// error kind shows how far it got: EnvelopeDecode for the text or framing, Crypto for a refused
// open, InvalidLength for an opened value of the wrong size.
Dek unwrap_self_wrapped_dek(DekView content_master, std::string_view wrap) {
  std::vector<std::uint8_t> framed;
  try {
    framed = decode_base64(wrap);
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("self-wrap base64: ") + error.what());
  }
  // Needed before first<kNonceBytes>(), which requires at least that many bytes. A frame of
  // exactly the nonce length passes here with an empty ciphertext and is left for the cipher to
  // refuse, as it has no tag.
  if (framed.size() < kNonceBytes) {
    throw AtRestCryptoError::envelope_decode("self-wrap is " + std::to_string(framed.size()) +
                                             " bytes, shorter than the " +
                                             std::to_string(kNonceBytes) + "-byte nonce");
  }
  const std::span<const std::uint8_t> all(framed);
  // Declared outside the try block so that the opened key bytes are wiped on each way out,
  // including the throw for a wrong length.
  WipedBytes plaintext;
  try {
    plaintext.bytes = crypto::aes256_gcm_open(content_master, all.first<kNonceBytes>(),
                                              all.subspan(kNonceBytes));
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto("aes-gcm unwrap dek: " + reason_of(error));
  }
  // An authentic wrap can still hold a value of another size; this check is what keeps the copy in
  // dek_from within bounds.
  if (plaintext.bytes.size() != Dek::size()) {
    throw AtRestCryptoError::invalid_length("unwrapped DEK is " +
                                            std::to_string(plaintext.bytes.size()) +
                                            " bytes, expected " + std::to_string(Dek::size()));
  }
  return dek_from(plaintext.bytes);
}

// Wraps a DEK to a recipient's two public keys, one classical and one post-quantum, and returns
// the result as compact JSON text. Bad base64 and a wrong X25519 length are caught here under
// their own kinds; a refusal by the wrap itself comes back as Crypto.
std::string wrap_key_grant_v2(std::string_view recipient_x25519_b64,
                              std::string_view recipient_ml_kem_768_b64, DekView dek) {
  std::vector<std::uint8_t> x25519_public;
  try {
    x25519_public = decode_base64(recipient_x25519_b64);
  } catch (const base::EncodingError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("recipient x25519 base64: ") +
                                             error.what());
  }
  // The fixed-size span below is made from a bare pointer, so a shorter key would be read past its
  // end without this check. The ML-KEM key is passed as a sized range and gets no length test
  // here.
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

  crypto::KeyGrantWrapV2 wrap;
  try {
    wrap = crypto::wrap_dek_for_recipient_v2(
        std::span<const std::uint8_t, 32>(x25519_public.data(), crypto::kX25519KeyBytes),
        ml_kem_public, dek);
  } catch (const crypto::KeyGrantError& error) {
    throw AtRestCryptoError::crypto("key_grant v2 wrap: " + reason_of(error));
  }
  try {
    base::json::Object object;
    // Records the scheme in the envelope; unwrap_key_grant_v2 refuses an envelope whose value
    // differs. The member names used here must match the ones it looks up.
    object.push_back("algorithm", std::string(kKeyGrantWrapV2Algorithm));
    object.push_back("ciphertext_b64", base::base64_encode(wrap.ciphertext));
    object.push_back("ephemeral_x25519_public_key_b64",
                     base::base64_encode(wrap.ephemeral_x25519_public_key));
    object.push_back("ml_kem_ciphertext_b64", base::base64_encode(wrap.ml_kem_ciphertext));
    object.push_back("nonce_b64", base::base64_encode(wrap.nonce));
    return base::json::write_compact(base::json::Value(std::move(object)));
  } catch (const base::Error& error) {
    throw AtRestCryptoError::crypto(std::string("v2 envelope encode: ") + error.what());
  }
}

// Reads what wrap_key_grant_v2 writes, and needs the recipient's X25519 private half together with
// both ML-KEM halves. Parsing, member and length faults are reported before any key is used, so a
// Crypto error means a foreign algorithm or a refused unwrap.
Dek unwrap_key_grant_v2(const ContentKemPrivateHalves& halves, std::string_view envelope_text) {
  base::json::Value envelope;
  try {
    envelope = base::json::parse(envelope_text);
  } catch (const base::json::ParseError& error) {
    throw AtRestCryptoError::envelope_decode(std::string("v2 envelope decode: ") + error.what());
  }
  // Checked ahead of the other members, so an envelope from another scheme is refused by its
  // algorithm and not by some member it happens to lack.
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
  // The bytes are copied further down into a fixed-size array, so the length has to be exact. The
  // nonce check below serves the same end.
  if (ephemeral.size() != crypto::kX25519KeyBytes) {
    throw AtRestCryptoError::invalid_length("ephemeral x25519 is " +
                                            std::to_string(ephemeral.size()) + " bytes");
  }
  const std::vector<std::uint8_t> nonce_bytes = envelope_member(envelope, "nonce_b64");
  if (nonce_bytes.size() != kNonceBytes) {
    throw AtRestCryptoError::invalid_length("nonce is " + std::to_string(nonce_bytes.size()) +
                                            " bytes");
  }
  crypto::KeyGrantWrapV2 wrap;
  // These two go into variable-length fields and get no length check here; unwrap_dek_v2 receives
  // them as decoded.
  wrap.ml_kem_ciphertext = envelope_member(envelope, "ml_kem_ciphertext_b64");
  wrap.ciphertext = envelope_member(envelope, "ciphertext_b64");
  std::copy(ephemeral.begin(), ephemeral.end(), wrap.ephemeral_x25519_public_key.begin());
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), wrap.nonce.begin());
  try {
    // A wrap made for someone else usually shows up as a tag mismatch: ML-KEM answers an
    // unsuitable ciphertext with a different secret and not an error, so the refusal comes from
    // the cipher that follows. reason_of turns it into the same wording a self-wrap failure would
    // use.
    return crypto::unwrap_dek_v2(halves.x25519_private, halves.ml_kem_768_private,
                                 halves.ml_kem_768_public, wrap);
  } catch (const crypto::KeyGrantError& error) {
    throw AtRestCryptoError::crypto("key_grant v2 unwrap: " + reason_of(error));
  }
}

}  // namespace fenra::federation::at_rest
