#pragma once

// The two wraps of a data-encryption key (DEK) that the community-key reads open:
//
// - the self-retention wrap, this node's own copy of a DEK it minted: standard padded Base64 of
//   a 12-byte nonce followed by the AES-256-GCM ciphertext and tag of the 32-byte DEK under the
//   content master, no associated data (wrap algorithm "aes256_gcm_content_master");
// - the v2 recipient wrap, a member's copy: the KeyGrantWrapV2 JSON object (five Base64 text
//   members) under "x25519_mlkem768_aes256_gcm_hkdf_sha256". The wrap key is HKDF-SHA256 of the
//   X25519 secret followed by the ML-KEM-768 secret, salted with the ephemeral X25519 key, the
//   recipient's X25519 key, the ML-KEM ciphertext and the recipient's ML-KEM key (in that
//   order), info "dhks-key-grant/v2"; the DEK is sealed under it with AES-256-GCM.
//
// Failures are AtRestError, whose what() is the display text the callers embed. Pure functions
// of their arguments and the OS random source (wraps only); any thread. DEKs come back in
// wiping buffers.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::sqlite {

inline constexpr std::string_view kSelfRetentionWrapAlgorithm = "aes256_gcm_content_master";
inline constexpr std::string_view kKeyGrantWrapV2Algorithm =
    "x25519_mlkem768_aes256_gcm_hkdf_sha256";

using Dek = crypto::SecretBytes<32>;

// The at-rest error: "at-rest crypto: {message}", "at-rest envelope decode: {message}",
// "at-rest invalid length: {message}", "at-rest seal did not open: {message}".
class AtRestError : public base::Error {
 public:
  enum class Kind { Crypto, EnvelopeDecode, InvalidLength, SealDidNotOpen };

  static AtRestError crypto(std::string message);
  static AtRestError envelope_decode(std::string message);
  static AtRestError invalid_length(std::string message);
  static AtRestError seal_did_not_open(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  AtRestError(Kind kind, std::string text, std::string message)
      : Error(std::move(text)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// The self-retention wrap of `dek` under `key` with a fresh nonce. Crypto errors "random nonce:
// {cause}" and "aes-gcm wrap dek: {cause}".
std::string wrap_dek(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> dek);

// Opens a self-retention wrap: envelope decode "self-wrap base64: {cause}" and "self-wrap is {n}
// bytes, shorter than the 12-byte nonce", crypto "aes-gcm unwrap dek: {cause}", invalid length
// "unwrapped DEK is {n} bytes, expected 32".
Dek unwrap_self_wrapped_dek(std::span<const std::uint8_t, 32> content_master,
                            std::string_view wrap);

// The KeyGrantWrapV2 text of `dek` for a recipient's content-KEM public keys (standard Base64).
// Members written compactly in ascending name order. Crypto errors "recipient x25519 base64:
// {cause}", "x25519 pubkey is {n} bytes, expected 32", "recipient ml-kem base64: {cause}",
// "key_grant v2 wrap: {cause}".
std::string wrap_key_grant_v2(std::string_view recipient_x25519_b64,
                              std::string_view recipient_ml_kem_768_b64,
                              std::span<const std::uint8_t, 32> dek);

// Opens a KeyGrantWrapV2 text with this node's content-KEM private halves (X25519 private key,
// ML-KEM-768 seed and ML-KEM-768 public key). Crypto errors, checked in this order: "v2
// envelope decode: {cause}", "v2 envelope: missing algorithm", "v2 envelope: algorithm
// {algorithm} is not the v2 hybrid wrap identifier", per member "v2 envelope: missing {field}" /
// "v2 envelope {field}: {cause}", "ephemeral x25519 is {n} bytes", "nonce is {n} bytes", then
// "key_grant v2 unwrap: {cause}" for the agreement, decapsulation and open.
Dek unwrap_key_grant_v2(const federation::ContentKemPrivateHalves& halves, std::string_view envelope);

}  // namespace fenra::store::sqlite
