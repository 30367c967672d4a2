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
// The v2 wrap itself (its key-encryption key and seal) is crypto's key grant version 2
// (fenra/crypto/key_grant.hpp); this layer adds the envelope and the at-rest error texts.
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
// nonce: {rng error}" or "aes-gcm wrap dek: AES-256-GCM encrypt failed: {reason}".
std::string wrap_dek_for_persist(DekView kek, DekView dek);

// Opens a self-wrap: EnvelopeDecode "self-wrap base64: {reason}" and "self-wrap is {n} bytes,
// shorter than the 12-byte nonce"; Crypto "aes-gcm unwrap dek: {reason}"; InvalidLength
// "unwrapped DEK is {n} bytes, expected 32".
Dek unwrap_self_wrapped_dek(DekView content_master, std::string_view wrap);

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
