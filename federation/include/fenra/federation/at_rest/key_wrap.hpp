#pragma once

// The two wraps of a data-encryption key (DEK), written once for every store and every grant
// table (at-rest, stream and community-epoch grants):
//
// - the self-wrap, this node's own copy under its content master: standard padded base64 of a
//   12-byte nonce followed by AES-256-GCM of the 32-byte DEK and its tag, no associated data
//   (80 characters; wrap algorithm "aes256_gcm_content_master", recipient "__persist_self__");
// - the v2 hybrid wrap, a device's copy: a compact JSON object (members in this order:
//   algorithm, ciphertext_b64, ephemeral_x25519_public_key_b64, ml_kem_ciphertext_b64,
//   nonce_b64) under "x25519_mlkem768_aes256_gcm_hkdf_sha256". A grant opens only when both the
//   X25519 and the ML-KEM-768 secret are known.
//
// The v2 key-encryption key (grant_kdf_v2) is HKDF-SHA256 with
//   ikm  = X25519 secret ‖ ML-KEM-768 secret                                    (64 bytes)
//   salt = ephemeral X25519 ‖ recipient X25519 ‖ ML-KEM ciphertext ‖ recipient ML-KEM key
//   info = "dhks-key-grant/v2", 32 bytes out.
// The order is binding: any other order makes every stored grant unreadable.
//
// Pure functions of their arguments and the secure random source (wraps only); any thread.
// Failures are AtRestCryptoError. DEKs come back in wiping buffers; intermediate key material
// is wiped before it is released.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

inline constexpr std::string_view kSelfRetentionRecipient = "__persist_self__";
inline constexpr std::string_view kSelfRetentionWrapAlgorithm = "aes256_gcm_content_master";
inline constexpr std::string_view kKeyGrantWrapV2Algorithm =
    "x25519_mlkem768_aes256_gcm_hkdf_sha256";

using Dek = crypto::SecretBytes<32>;

// The self-wrap of `dek` under `kek` (the content master) with a fresh nonce. Crypto "random
// nonce: {rng error}" or "aes-gcm wrap dek: {reason}".
std::string wrap_dek_for_persist(DekView kek, DekView dek);

// Opens a self-wrap: EnvelopeDecode "self-wrap base64: {reason}" and "self-wrap is {n} bytes,
// shorter than the 12-byte nonce"; Crypto "aes-gcm unwrap dek: {reason}"; InvalidLength
// "unwrapped DEK is {n} bytes, expected 32".
Dek unwrap_self_wrapped_dek(DekView content_master, std::string_view wrap);

// grant_kdf_v2 over its six inputs (see above).
crypto::SecretBytes<32> grant_kdf_v2(ByteView x25519_secret, ByteView ml_kem_secret,
                                     ByteView ephemeral_public, ByteView recipient_x25519_public,
                                     ByteView ml_kem_ciphertext, ByteView recipient_ml_kem_public);

// The raw parts of one hybrid wrap.
struct HybridWrap {
  crypto::MlKem768Ciphertext ml_kem_ciphertext{};
  BlobBytes sealed_dek;  // 48 bytes: the DEK's ciphertext and tag
  std::array<std::uint8_t, 32> ephemeral_public{};
  Nonce nonce{};
};

// The hybrid encapsulation to one recipient's keys, then the DEK sealed under grant_kdf_v2's key.
// Throws crypto::CryptoError (RNG refusal, "ML-KEM-768 pubkey wrong length (expected 1184, got
// N)", "ML-KEM-768 pubkey invalid", ...).
HybridWrap hybrid_wrap_v2(std::span<const std::uint8_t, 32> recipient_x25519_public,
                          ByteView recipient_ml_kem_public, DekView dek);
// The inverse with this node's content-KEM private halves. Throws crypto::CryptoError (wrong
// lengths, a failed tag) or AtRestCryptoError::crypto for a plaintext that is not 32 bytes.
Dek hybrid_unwrap_v2(const ContentKemPrivateHalves& halves,
                     std::span<const std::uint8_t, 32> ephemeral_public,
                     ByteView ml_kem_ciphertext, ByteView sealed_dek, const Nonce& nonce);

// The v2 envelope text of `dek` for a recipient's published keys (base64 text). EnvelopeDecode
// "recipient x25519 base64: {reason}" / "recipient ml-kem base64: {reason}", InvalidLength
// "x25519 pubkey is {n} bytes, expected 32", Crypto "key_grant v2 wrap: {reason}" and
// "v2 envelope encode: {reason}".
std::string wrap_key_grant_v2(std::string_view recipient_x25519_b64,
                              std::string_view recipient_ml_kem_768_b64, DekView dek);

// Opens a v2 envelope with this node's content-KEM private halves, checking in order:
// EnvelopeDecode "v2 envelope decode: {reason}" and "v2 envelope: missing algorithm"; Crypto
// "v2 envelope: algorithm {"value"} is not the v2 hybrid wrap identifier"; per member
// (ephemeral key, nonce, ML-KEM ciphertext, sealed DEK) EnvelopeDecode "v2 envelope: missing
// {member}" / "v2 envelope {member}: {reason}", with InvalidLength "ephemeral x25519 is {n}
// bytes" and "nonce is {n} bytes" right after their decoding; then Crypto "key_grant v2 unwrap:
// {reason}". Members it does not know are ignored.
Dek unwrap_key_grant_v2(const ContentKemPrivateHalves& halves, std::string_view envelope);

}  // namespace fenra::federation::at_rest
