#pragma once

// The one sealing facade of the secrets store: no other secrets code calls the AEAD primitive.
// A per-secret key is PBKDF2-HMAC-SHA-256 (600000 iterations) of the 32-byte master key under a
// fresh 32-byte salt; values are AES-256-GCM under that key and a fresh 12-byte nonce with empty
// associated data, stored as ciphertext followed by the 16-byte tag. The content HMAC
// (HMAC-SHA-256 keyed by the master key) is what de-duplicates plaintexts, and changes with the
// master key. Failures are store::secrets::SecretsError. Pure apart from the random source;
// thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fenra::engine::secrets {

inline constexpr std::uint32_t kSecretKeyIterations = 600000;
inline constexpr std::size_t kSecretSaltBytes = 32;
inline constexpr std::size_t kSecretNonceBytes = 12;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Fresh from the OS source; Crypto "random: {error}" when it fails.
Bytes generate_secret_salt();
Bytes generate_secret_nonce();

// InvalidArgument "master_key must be 32 bytes (got {n})", then "salt must be 32 bytes (got
// {n})"; Crypto "pbkdf2: {error}".
Bytes derive_secret_key(ByteView master_key, ByteView salt);

// InvalidArgument "key must be 32 bytes (got {n})", then "nonce must be 12 bytes (got {n})";
// Crypto "aes-gcm encrypt: {error}" / "aes-gcm decrypt: {error}".
Bytes aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext);
Bytes aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed);

std::array<std::uint8_t, 32> compute_content_hmac(ByteView master_key, std::string_view plaintext);

}  // namespace fenra::engine::secrets
