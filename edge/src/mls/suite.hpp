#pragma once

// The cipher suites the MLS layer runs on, and the derived operations of RFC 9420 section 5
// (labelled expansion, reference hashes, labelled signatures and encryption) over them.
// Both suites share SHA-256, HKDF-SHA256, ChaCha20-Poly1305 and Ed25519; they differ in the KEM:
// 0x0003 uses DHKEM(X25519, HKDF-SHA256), 0x004D the X-Wing KEM (HPKE KEM id 0x647A).

#include <cstdint>
#include <functional>
#include <string_view>

#include "codec.hpp"

namespace fenra::edge::mls {

inline constexpr std::uint16_t kSuiteX25519ChaCha = 0x0003;
inline constexpr std::uint16_t kSuiteXWingChaCha = 0x004D;

inline constexpr std::uint16_t kKemX25519 = 0x0020;
inline constexpr std::uint16_t kKemXWing = 0x647A;
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kAeadChaCha20Poly1305 = 0x0003;

// Fills its argument with random bytes. Every random draw of a group goes through one of these,
// so a test can replay a transcript with fixed randomness.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource system_random();

struct KemKeyPair {
  Bytes private_key;
  Bytes public_key;
};

struct KemEncapsulation {
  Bytes shared_secret;
  Bytes enc;
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

class Suite {
 public:
  virtual ~Suite() = default;
  std::uint16_t id() const { return id_; }
  std::uint16_t kem_id() const { return kem_id_; }
  std::size_t nh() const { return 32; }
  std::size_t nk() const { return 32; }
  std::size_t nn() const { return 12; }
  // Randomness an encapsulation consumes, and the key-derivation seed length.
  virtual std::size_t encap_randomness() const = 0;
  virtual std::size_t derive_ikm_length() const { return 32; }

  Bytes hash(View data) const;
  Bytes mac(View key, View data) const;
  Bytes extract(View salt, View ikm) const;
  Bytes expand(View prk, View info, std::size_t length) const;
  Bytes seal(View key, View nonce, View aad, View plaintext) const;
  // Throws MlsError(Crypto) when the tag does not verify.
  Bytes open(View key, View nonce, View aad, View sealed) const;

  // Ed25519: the private key is the 32-byte seed.
  Bytes sign(View private_key, View message) const;
  bool verify(View public_key, View message, View signature) const;
  Bytes signature_public_key(View private_key) const;

  virtual KemKeyPair derive_key_pair(View ikm) const = 0;
  virtual KemEncapsulation encap(View public_key, View randomness) const = 0;
  virtual Bytes decap(View enc, View private_key, View public_key) const = 0;
  virtual bool valid_public_key(View public_key) const = 0;

  // RFC 9180 base mode, single shot.
  HpkeCiphertext hpke_seal(View public_key, View info, View aad, View plaintext,
                           View randomness) const;
  Bytes hpke_open(const HpkeCiphertext& ct, View private_key, View public_key, View info,
                  View aad) const;

  // RFC 9420 section 5.
  Bytes expand_with_label(View secret, std::string_view label, View context,
                          std::size_t length) const;
  Bytes derive_secret(View secret, std::string_view label) const;
  Bytes derive_tree_secret(View secret, std::string_view label, std::uint32_t generation,
                           std::size_t length) const;
  Bytes ref_hash(std::string_view label, View value) const;
  Bytes sign_with_label(View private_key, std::string_view label, View content) const;
  bool verify_with_label(View public_key, std::string_view label, View content,
                         View signature) const;
  HpkeCiphertext encrypt_with_label(View public_key, std::string_view label, View context,
                                    View plaintext, const RandomSource& random) const;
  Bytes decrypt_with_label(View private_key, View public_key, std::string_view label,
                           View context, const HpkeCiphertext& ct) const;

 protected:
  Suite(std::uint16_t id, std::uint16_t kem_id) : id_(id), kem_id_(kem_id) {}
  Bytes kem_suite_id() const;

 protected:
  Bytes hpke_suite_id() const;
  Bytes labeled_extract(View suite_id, View salt, std::string_view label, View ikm) const;
  Bytes labeled_expand(View suite_id, View prk, std::string_view label, View info,
                       std::size_t length) const;

 private:
  std::uint16_t id_;
  std::uint16_t kem_id_;
};

// Null for a suite this layer does not implement.
const Suite* find_suite(std::uint16_t id);
const Suite& suite(std::uint16_t id);

// X-Wing on its own: the 32-byte seed is the private key.
namespace xwing {
inline constexpr std::size_t kPublicKeyBytes = 1216;
inline constexpr std::size_t kCiphertextBytes = 1120;
KemKeyPair generate_derand(View seed32);
// randomness: 64 bytes (ML-KEM message, then the X25519 ephemeral key).
KemEncapsulation encapsulate_derand(View public_key, View randomness);
Bytes decapsulate(View ciphertext, View private_key);
}  // namespace xwing

}  // namespace fenra::edge::mls
