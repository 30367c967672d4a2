#pragma once

// The one authenticated-encryption form of the stack, the token:
//
//   IV (16) | AES-256-CBC of the PKCS7-padded plaintext (n, a multiple of 16, n >= 16) |
//   HMAC-SHA256(signing key, IV | ciphertext) (32)
//
// under a 64-byte key: bytes 0..32 sign, bytes 32..64 encrypt. The tag is checked before any
// decryption. Also the AES-CBC, HMAC, HKDF and SHA-256 functions the rest of the stack calls.
// Everything here is pure and writes into the caller's buffer; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>

#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kTokenKeyBytes = 64;
inline constexpr std::size_t kTokenIvBytes = 16;
inline constexpr std::size_t kTokenTagBytes = 32;
inline constexpr std::size_t kTokenMinBytes = 64;

// The token length for a plaintext: the length rounded down to a block, plus 64.
constexpr std::size_t token_length(std::size_t plaintext_length) {
  return plaintext_length / 16 * 16 + 64;
}

enum class TokenError : std::uint8_t { InvalidKeyLength, InvalidIv, BufferTooSmall };
enum class AesCbcError : std::uint8_t {
  InvalidKeyLength,
  InvalidIvLength,
  BufferTooSmall,
  InvalidPadding,
};
// Why a token did not open. Users fold these into their own error.
enum class TokenOpenError : std::uint8_t { TooShort, TagMismatch, DecryptionFailed };

// Checks key (64), IV (16) and capacity (token_length) in that order, before writing anything.
Result<std::size_t, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                              std::span<std::uint8_t> out);
// token_encrypt split in two, for a caller that reads the ciphertext while the tag is being
// computed: the first half writes IV | ciphertext (same checks, same bytes) and returns their
// length L; the second writes the tag after them, at out[L, L + 32). The token is L + 32 bytes.
Result<std::size_t, TokenError> token_encrypt_untagged(ByteView key, ByteView iv,
                                                       ByteView plaintext,
                                                       std::span<std::uint8_t> out);
void token_write_tag(ByteView key, std::span<std::uint8_t> out, std::size_t signed_length);
// A token under 64 bytes is refused before any HMAC; a tag mismatch before any decryption.
// `out` must hold at least token.size() - 48 bytes; returns the plaintext length.
Result<std::size_t, TokenOpenError> token_decrypt(ByteView key, ByteView token,
                                                  std::span<std::uint8_t> out);

// PKCS7 padding (1..16 bytes of value p), then AES-256-CBC. `out` holds at least the length
// rounded down to a block plus 16. Returns the padded length.
Result<std::size_t, AesCbcError> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                 std::span<std::uint8_t> out);
// Decrypts, then removes p = the last byte (p > 16 or above the length is InvalidPadding). The
// other padding bytes are not examined; p = 0 removes nothing.
Result<std::size_t, AesCbcError> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                 std::span<std::uint8_t> out);

Hash32 hmac_sha256_tag(ByteView key, ByteView data);
// False for a tag that is not 32 bytes; otherwise all 32 bytes are compared without early exit.
bool hmac_verify(ByteView key, ByteView data, ByteView expected_tag);

// HKDF-SHA256 (RFC 5869) filling `out`. An absent salt is 32 zero bytes, an absent info the
// empty string. The stack asks for at most a few hundred bytes; more than 255 * 32 throws
// fenra::crypto::CryptoError (KdfParameter), as the RFC forbids it.
void hkdf_derive(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 std::span<std::uint8_t> out);

Hash32 sha256(ByteView bytes);
// The digest of the pieces' concatenation, without joining them.
Hash32 sha256_parts(std::initializer_list<ByteView> pieces);

// Fills the buffer from the secure random source (the crypto library's health-checked draw).
void secure_random(std::span<std::uint8_t> out);

// Where an operation that draws randomness gets it; secure_random unless a test injects one.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

}  // namespace bravindle
