#pragma once

// Authenticated encryption: AES-256-GCM (OpenSSL) with and without associated data, and
// XChaCha20-Poly1305 (libsodium, IETF construction) without associated data. Sealed values are
// the ciphertext followed by the 16-byte tag, so a sealed value is exactly 16 bytes longer than
// its plaintext. Nonces are the caller's: these functions never draw randomness and never read
// the RNG latch. Failures throw CryptoError::AesGcm (operation "encrypt" or "decrypt") or
// CryptoError::Xchacha (operation "seal" or "open"). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fenra::crypto {

inline constexpr std::size_t kAes256GcmKeyBytes = 32;
inline constexpr std::size_t kAes256GcmNonceBytes = 12;
inline constexpr std::size_t kAes256GcmTagBytes = 16;

inline constexpr std::size_t kXChaCha20Poly1305KeyBytes = 32;
inline constexpr std::size_t kXChaCha20Poly1305NonceBytes = 24;
inline constexpr std::size_t kXChaCha20Poly1305TagBytes = 16;

using Aes256GcmKey = std::span<const std::uint8_t, kAes256GcmKeyBytes>;
using Aes256GcmNonce = std::span<const std::uint8_t, kAes256GcmNonceBytes>;
using XChaCha20Poly1305Key = std::span<const std::uint8_t, kXChaCha20Poly1305KeyBytes>;
using XChaCha20Poly1305Nonce = std::span<const std::uint8_t, kXChaCha20Poly1305NonceBytes>;

// Reasons: "AES-256-GCM key initialization failed", "AES-256-GCM seal failed".
std::vector<std::uint8_t> aes256_gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce,
                                          std::span<const std::uint8_t> plaintext);
// Reasons: "AES-256-GCM key initialization failed", "AES-256-GCM seal (with AAD) failed".
std::vector<std::uint8_t> aes256_gcm_seal_with_aad(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext);

// A sealed value shorter than the tag, or one whose tag does not verify, fails with
// "AES-256-GCM open failed (tag mismatch or malformed ciphertext)". No plaintext of a failed
// open leaves the function: the working buffer is wiped.
std::vector<std::uint8_t> aes256_gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce,
                                          std::span<const std::uint8_t> sealed);
// As aes256_gcm_open; the refusal reads "AES-256-GCM open (with AAD) failed (tag mismatch,
// wrong AAD, or malformed ciphertext)".
std::vector<std::uint8_t> aes256_gcm_open_with_aad(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> sealed);
// As aes256_gcm_open and aes256_gcm_open_with_aad (the same refusals), writing the plaintext
// into `out`, which must hold exactly sealed.size() - 16 bytes (a size that cannot be the
// plaintext's is refused as a malformed ciphertext). On a refusal `out` is wiped, so no
// unauthenticated byte stays in the caller's buffer.
void aes256_gcm_open_into(Aes256GcmKey key, Aes256GcmNonce nonce,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);
void aes256_gcm_open_with_aad_into(Aes256GcmKey key, Aes256GcmNonce nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out);

// Reason: "XChaCha20-Poly1305 seal failed" (a plaintext beyond the cipher's length limit).
std::vector<std::uint8_t> xchacha20poly1305_seal(XChaCha20Poly1305Key key,
                                                 XChaCha20Poly1305Nonce nonce,
                                                 std::span<const std::uint8_t> plaintext);
// Reason: "XChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)".
std::vector<std::uint8_t> xchacha20poly1305_open(XChaCha20Poly1305Key key,
                                                 XChaCha20Poly1305Nonce nonce,
                                                 std::span<const std::uint8_t> sealed);

// ChaCha20-Poly1305 as in RFC 8439 (12-byte nonce, 16-byte tag appended), with associated data.
inline constexpr std::size_t kChaCha20Poly1305KeyBytes = 32;
inline constexpr std::size_t kChaCha20Poly1305NonceBytes = 12;
inline constexpr std::size_t kChaCha20Poly1305TagBytes = 16;

std::vector<std::uint8_t> chacha20poly1305_seal(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// False when the tag does not verify (out is then left empty).
bool chacha20poly1305_open(std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
                           std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                           std::vector<std::uint8_t>& out);

}  // namespace fenra::crypto
