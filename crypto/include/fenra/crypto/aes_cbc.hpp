#pragma once

// AES-256 in CBC mode (FIPS 197, SP 800-38A) over whole 16-byte blocks, with no padding of its
// own: callers that need padding add and check it themselves, so one primitive serves every
// padding rule. Deterministic; never draws randomness. Thread-safe (a cipher context per call).

#include <cstddef>
#include <cstdint>
#include <span>

namespace fenra::crypto {

inline constexpr std::size_t kAes256CbcKeyBytes = 32;
inline constexpr std::size_t kAesBlockBytes = 16;

// Encrypts or decrypts `in` (a multiple of 16 bytes, possibly empty) into `out`, which must be
// at least as long; `out` may be `in` itself (in place). A length that breaks these rules is a
// caller bug and throws std::invalid_argument; an OpenSSL failure throws std::runtime_error.
void aes256_cbc_encrypt_blocks(std::span<const std::uint8_t, kAes256CbcKeyBytes> key,
                               std::span<const std::uint8_t, kAesBlockBytes> iv,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
void aes256_cbc_decrypt_blocks(std::span<const std::uint8_t, kAes256CbcKeyBytes> key,
                               std::span<const std::uint8_t, kAesBlockBytes> iv,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace fenra::crypto
