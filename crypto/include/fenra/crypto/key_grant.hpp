#pragma once

// Key grants: one 32-byte data-encryption key (DEK) sealed for one recipient under a
// key-encryption key (KEK) that only the recipient's private key or keys rebuild.
//
//   version 1  X25519 alone:        KEK = HKDF-SHA256(ikm = X25519 secret,
//                                     salt = ephemeral ‖ recipient X25519, info
//                                     "dhks-key-grant/v1")
//   version 2  X25519 + ML-KEM-768: KEK = HKDF-SHA256(ikm = X25519 secret ‖ ML-KEM secret,
//                                     salt = ephemeral ‖ recipient X25519 ‖ ML-KEM ciphertext ‖
//                                            recipient encapsulation key,
//                                     info "dhks-key-grant/v2")
//
// The DEK is sealed with AES-256-GCM under the KEK, a fresh 12-byte nonce and no associated
// data. The byte order of every salt is binding: stored grants open only with exactly these.
// Pure functions of their arguments, the OS random source and the RNG latch (wraps only); any
// number may run at once on any threads. Intermediate key material is wiped before return.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::crypto {

inline constexpr std::size_t kDekBytes = 32;
using GrantDek = SecretBytes<kDekBytes>;
using GrantKek = SecretBytes<32>;
using GrantKey32 = std::span<const std::uint8_t, 32>;

class KeyGrantError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Crypto, UnexpectedPlaintextLength, WrapUnverified };

  // "key_grant crypto: " + the inner error's display.
  static KeyGrantError crypto(CryptoError error);
  // "key_grant unwrap: expected 32-byte DEK, got {length} bytes".
  static KeyGrantError unexpected_plaintext_length(std::size_t length);
  // "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or
  // mismatched ephemeral_public_key)".
  static KeyGrantError wrap_unverified();

  Kind kind() const noexcept { return kind_; }
  const std::optional<CryptoError>& crypto_error() const noexcept { return crypto_; }
  // The plaintext length of UnexpectedPlaintextLength; 0 for the other variants.
  std::size_t plaintext_length() const noexcept { return length_; }

 private:
  KeyGrantError(Kind kind, std::string display);

  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::size_t length_ = 0;
};

struct KeyGrantWrap {
  X25519PublicKey ephemeral_public_key{};
  std::array<std::uint8_t, kAes256GcmNonceBytes> nonce{};
  std::vector<std::uint8_t> ciphertext;  // sealed DEK and tag: 48 bytes as wrapped here
  bool operator==(const KeyGrantWrap&) const = default;
};

struct KeyGrantWrapV2 {
  X25519PublicKey ephemeral_x25519_public_key{};
  std::vector<std::uint8_t> ml_kem_ciphertext;  // 1088 bytes as wrapped here
  std::array<std::uint8_t, kAes256GcmNonceBytes> nonce{};
  std::vector<std::uint8_t> ciphertext;  // sealed DEK and tag: 48 bytes as wrapped here
  bool operator==(const KeyGrantWrapV2&) const = default;
};

// The KEKs. HKDF's own refusal would be CryptoError::KdfParameter; at 32 bytes it cannot occur.
GrantKek key_grant_kek_v1(GrantKey32 shared, GrantKey32 ephemeral_public,
                          GrantKey32 recipient_public);
GrantKek key_grant_kek_v2(GrantKey32 x25519_shared, GrantKey32 ml_kem_shared,
                          GrantKey32 ephemeral_public, GrantKey32 recipient_x25519_public,
                          std::span<const std::uint8_t> ml_kem_ciphertext,
                          std::span<const std::uint8_t> recipient_ml_kem_public);

// Fresh ephemeral key and nonce on every call. Primitive refusals (RNG latch, OS source, AEAD)
// come back as KeyGrantError::Crypto with the CryptoError unchanged.
KeyGrantWrap wrap_dek_for_recipient(GrantKey32 recipient_x25519_public, GrantKey32 dek);

// Any failure to open the sealed DEK (wrong key, altered field, a ciphertext shorter than the
// tag) is WrapUnverified; a plaintext other than 32 bytes is UnexpectedPlaintextLength.
GrantDek unwrap_dek(GrantKey32 recipient_x25519_private, const KeyGrantWrap& wrap);

// The encapsulation key must be 1184 bytes and pass the FIPS 203 check; it is checked before a
// nonce is drawn. Errors as for version 1.
KeyGrantWrapV2 wrap_dek_for_recipient_v2(GrantKey32 recipient_x25519_public,
                                         std::span<const std::uint8_t> recipient_ml_kem_public,
                                         GrantKey32 dek);

// `recipient_ml_kem_private` is the 64-byte seed d ‖ z; `recipient_ml_kem_public` is the
// recipient's own encapsulation key as the caller holds it (not recomputed from the seed). A
// wrong seed or ciphertext length is Crypto; a tampered ciphertext decapsulates to an unrelated
// secret (implicit rejection) and so ends as WrapUnverified.
GrantDek unwrap_dek_v2(GrantKey32 recipient_x25519_private,
                       std::span<const std::uint8_t> recipient_ml_kem_private,
                       std::span<const std::uint8_t> recipient_ml_kem_public,
                       const KeyGrantWrapV2& wrap);

// A version-2 recipient's private side prepared once for repeated unwraps: the X25519 scalar
// with its public key, the ML-KEM decapsulation key expanded from its seed, and the
// encapsulation key as the caller holds it (it enters the salt; it is not replaced by the one
// the seed derives). Every secret here is wiped on destruction. Constructing it checks the seed
// length (Crypto, as unwrap_dek_v2); unwrapping with it gives what unwrap_dek_v2 gives for the
// same four inputs. Read-only after construction.
class GrantRecipientV2 {
 public:
  GrantRecipientV2(GrantKey32 x25519_private, std::span<const std::uint8_t> ml_kem_private,
                   std::span<const std::uint8_t> ml_kem_public);

  GrantDek unwrap(const KeyGrantWrapV2& wrap) const;

 private:
  X25519PrivateKey x25519_private_;
  X25519PublicKey x25519_public_;
  MlKem768DecapsulationKey ml_kem_;
  std::vector<std::uint8_t> ml_kem_public_;
};

}  // namespace fenra::crypto
