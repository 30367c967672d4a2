/*
 * Wraps a 32-byte DEK so that one recipient can open it. The sender makes a fresh X25519
 * agreement, in v2 also an ML-KEM-768 encapsulation, derives a KEK with HKDF-SHA256 and seals the
 * DEK with AES-256-GCM. The wrap carries the public values the recipient needs to derive the same
 * KEK and open it. Those values are part of the salt, so changing one gives another KEK and the
 * open fails.
 */
#include "fenra/crypto/key_grant.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto {
namespace {

// Distinct info strings keep v1 and v2 KEKs apart. They are part of the derivation, so existing
// wraps can no longer be opened if one changes.
constexpr std::string_view kInfoV1 = "dhks-key-grant/v1";
constexpr std::string_view kInfoV2 = "dhks-key-grant/v2";

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

GrantKek derive_kek(ByteView ikm, ByteView salt, std::string_view info) {
  // The derived bytes pass through an ordinary vector, which is wiped as soon as the KEK has its
  // copy.
  std::vector<std::uint8_t> okm = hkdf_sha256(ikm, salt, bytes_of(info), 32);
  GrantKek kek(std::span<const std::uint8_t>(okm).first<32>());
  secure_wipe(okm.data(), okm.size());
  return kek;
}

// Runs `step`, turning a CryptoError into KeyGrantError::Crypto.
template <typename Step>
auto as_grant(Step&& step) {
  // Only CryptoError is converted; a KeyGrantError thrown inside the step passes through as it is.
  try {
    return std::forward<Step>(step)();
  } catch (CryptoError& error) {
    throw KeyGrantError::crypto(std::move(error));
  }
}

std::array<std::uint8_t, kAes256GcmNonceBytes> fresh_nonce() {
  std::array<std::uint8_t, kAes256GcmNonceBytes> nonce{};
  fill_random(nonce);
  return nonce;
}

// Opens the sealed DEK; every AEAD refusal is WrapUnverified, its own text discarded.
GrantDek open_dek(const GrantKek& kek, std::span<const std::uint8_t, kAes256GcmNonceBytes> nonce,
                  std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> plaintext;
  try {
    plaintext = aes256_gcm_open(kek.bytes(), nonce, sealed);
  } catch (const CryptoError&) {
    throw KeyGrantError::wrap_unverified();
  }
  // The tag was valid but the sender sealed something other than a DEK. A 16-byte content, for
  // example, is wiped and reported with length 16. The check also ensures that first<kDekBytes>()
  // below stays in range.
  if (plaintext.size() != kDekBytes) {
    const std::size_t length = plaintext.size();
    secure_wipe(plaintext.data(), plaintext.size());
    throw KeyGrantError::unexpected_plaintext_length(length);
  }
  GrantDek dek(std::span<const std::uint8_t>(plaintext).first<kDekBytes>());
  secure_wipe(plaintext.data(), plaintext.size());
  return dek;
}

// The recipient's own public key and the X25519 secret with the sender's ephemeral key. Both
// functions clamp a working copy of the scalar and wipe it.
struct OwnAgreement {
  X25519PublicKey own_public;
  X25519SharedSecret shared;
};

OwnAgreement agree_as_recipient(GrantKey32 private_key, GrantKey32 ephemeral_public) {
  // Deriving the public key from the private one means the wrap need not carry it, and it always
  // belongs to the scalar used for the agreement.
  return {x25519_public_key(private_key), x25519(private_key, ephemeral_public)};
}

}  // namespace

KeyGrantError::KeyGrantError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

KeyGrantError KeyGrantError::crypto(CryptoError error) {
  // Reads the message text before the error is moved into crypto_.
  KeyGrantError e(Kind::Crypto, std::string("key_grant crypto: ") + error.what());
  e.crypto_ = std::move(error);
  return e;
}

KeyGrantError KeyGrantError::unexpected_plaintext_length(std::size_t length) {
  KeyGrantError e(Kind::UnexpectedPlaintextLength, "key_grant unwrap: expected 32-byte DEK, got " +
                                                       std::to_string(length) + " bytes");
  e.length_ = length;
  return e;
}

KeyGrantError KeyGrantError::wrap_unverified() {
  // One kind covers all the listed causes, because a failed GCM tag does not tell them apart.
  return KeyGrantError(Kind::WrapUnverified,
                       "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered "
                       "ciphertext, or mismatched ephemeral_public_key)");
}

GrantKek key_grant_kek_v1(GrantKey32 shared, GrantKey32 ephemeral_public,
                          GrantKey32 recipient_public) {
  // The ephemeral key takes bytes 0 to 31 and the recipient's key bytes 32 to 63. Wrapping and
  // unwrapping both come through here, which keeps the order equal.
  std::array<std::uint8_t, 64> salt;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  return derive_kek(shared, salt, kInfoV1);
}

GrantKek key_grant_kek_v2(GrantKey32 x25519_shared, GrantKey32 ml_kem_shared,
                          GrantKey32 ephemeral_public, GrantKey32 recipient_x25519_public,
                          std::span<const std::uint8_t> ml_kem_ciphertext,
                          std::span<const std::uint8_t> recipient_ml_kem_public) {
  // The X25519 secret comes first and the ML-KEM secret starts at byte 32, in storage that wipes
  // itself.
  SecretBytes<64> ikm;
  std::copy(x25519_shared.begin(), x25519_shared.end(), ikm.data());
  std::copy(ml_kem_shared.begin(), ml_kem_shared.end(), ikm.data() + 32);
  std::vector<std::uint8_t> salt;
  salt.reserve(64 + ml_kem_ciphertext.size() + recipient_ml_kem_public.size());
  // The fixed-size keys are converted explicitly because a braced list in a range-for needs one
  // common element type. The order of the parts is part of the format.
  for (ByteView part : {ByteView(ephemeral_public), ByteView(recipient_x25519_public),
                        ml_kem_ciphertext, recipient_ml_kem_public}) {
    salt.insert(salt.end(), part.begin(), part.end());
  }
  return derive_kek(ikm.bytes(), salt, kInfoV2);
}

KeyGrantWrap wrap_dek_for_recipient(GrantKey32 recipient_x25519_public, GrantKey32 dek) {
  return as_grant([&] {
    // Each wrap gets its own ephemeral key and so its own KEK; wrapping one DEK twice gives
    // unrelated results.
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(recipient_x25519_public);
    const GrantKek kek = key_grant_kek_v1(agreement.shared_secret.bytes(),
                                          agreement.ephemeral_public, recipient_x25519_public);
    KeyGrantWrap wrap;
    wrap.nonce = fresh_nonce();
    // The nonce must be set before this call, which reads it from the wrap. No associated data is
    // passed: the ephemeral key is bound through the KEK's salt.
    wrap.ciphertext = aes256_gcm_seal(kek.bytes(), wrap.nonce, dek);
    wrap.ephemeral_public_key = agreement.ephemeral_public;
    return wrap;
  });
}

GrantDek unwrap_dek(GrantKey32 recipient_x25519_private, const KeyGrantWrap& wrap) {
  const OwnAgreement own = agree_as_recipient(recipient_x25519_private, wrap.ephemeral_public_key);
  const GrantKek kek = as_grant([&] {
    return key_grant_kek_v1(own.shared.bytes(), wrap.ephemeral_public_key, own.own_public);
  });
  // Stays outside as_grant because open_dek already reports its failures as KeyGrantError.
  return open_dek(kek, wrap.nonce, wrap.ciphertext);
}

KeyGrantWrapV2 wrap_dek_for_recipient_v2(GrantKey32 recipient_x25519_public,
                                         std::span<const std::uint8_t> recipient_ml_kem_public,
                                         GrantKey32 dek) {
  return as_grant([&] {
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(recipient_x25519_public);
    const MlKem768Encapsulation encapsulation = mlkem768_encapsulate(recipient_ml_kem_public);
    // Both shared secrets go into the KEK, so opening the wrap takes the recipient's X25519 key
    // and its ML-KEM key.
    const GrantKek kek =
        key_grant_kek_v2(agreement.shared_secret.bytes(), encapsulation.shared_secret.bytes(),
                         agreement.ephemeral_public, recipient_x25519_public,
                         encapsulation.ciphertext, recipient_ml_kem_public);
    KeyGrantWrapV2 wrap;
    wrap.nonce = fresh_nonce();
    wrap.ciphertext = aes256_gcm_seal(kek.bytes(), wrap.nonce, dek);
    wrap.ephemeral_x25519_public_key = agreement.ephemeral_public;
    wrap.ml_kem_ciphertext.assign(encapsulation.ciphertext.begin(), encapsulation.ciphertext.end());
    return wrap;
  });
}

GrantDek unwrap_dek_v2(GrantKey32 recipient_x25519_private,
                       std::span<const std::uint8_t> recipient_ml_kem_private,
                       std::span<const std::uint8_t> recipient_ml_kem_public,
                       const KeyGrantWrapV2& wrap) {
  // Builds a recipient for a single use. To open many wraps, keep one GrantRecipientV2, since its
  // constructor does the key setup just once.
  return GrantRecipientV2(recipient_x25519_private, recipient_ml_kem_private,
                          recipient_ml_kem_public)
      .unwrap(wrap);
}

// The public X25519 key is computed from the argument, not from the member, so it does not depend
// on the order of the members. ml_kem_public must be the counterpart of ml_kem_private and the key
// the sender used: it goes into the salt, and another value makes unwrap fail with WrapUnverified.
GrantRecipientV2::GrantRecipientV2(GrantKey32 x25519_private,
                                   std::span<const std::uint8_t> ml_kem_private,
                                   std::span<const std::uint8_t> ml_kem_public)
    : x25519_private_(x25519_private),
      x25519_public_(x25519_public_key(x25519_private)),
      ml_kem_(as_grant([&] { return MlKem768DecapsulationKey(ml_kem_private); })),
      ml_kem_public_(ml_kem_public.begin(), ml_kem_public.end()) {}

GrantDek GrantRecipientV2::unwrap(const KeyGrantWrapV2& wrap) const {
  const X25519SharedSecret x25519_shared =
      x25519(x25519_private_.bytes(), wrap.ephemeral_x25519_public_key);
  const GrantKek kek = as_grant([&] {
    // The ML-KEM secret lives only inside this step. An altered ciphertext of the right size
    // decapsulates to a different secret, so the error appears later, when open_dek rejects the
    // tag.
    const MlKem768SharedSecret ml_kem_shared = ml_kem_.decapsulate(wrap.ml_kem_ciphertext);
    return key_grant_kek_v2(x25519_shared.bytes(), ml_kem_shared.bytes(),
                            wrap.ephemeral_x25519_public_key, x25519_public_,
                            wrap.ml_kem_ciphertext, ml_kem_public_);
  });
  return open_dek(kek, wrap.nonce, wrap.ciphertext);
}

}  // namespace fenra::crypto
