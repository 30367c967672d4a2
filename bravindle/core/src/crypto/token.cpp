/*
 * Seals data into tokens and opens them: a 16-byte iv, AES-256-CBC blocks and a 32-byte
 * HMAC-SHA256 tag over both. The first 32 key bytes sign and the last 32 encrypt. Sealing writes
 * iv and blocks first and the tag last, because the tag covers them; opening goes the other way
 * and checks the tag before it decrypts. Thin wrappers for hashing, key derivation and random
 * bytes complete the set.
 */
#include "bravindle/core/token.hpp"

#include <algorithm>
#include <cstring>

#include "fenra/crypto/aes_cbc.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"

namespace bravindle {
namespace {

using Key32 = std::span<const std::uint8_t, 32>;
using Iv16 = std::span<const std::uint8_t, 16>;

}  // namespace

// Returns the padded length written to out, which must have room for it; the plaintext size alone
// is never enough.
Result<std::size_t, AesCbcError> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                 std::span<std::uint8_t> out) {
  if (key.size() != 32) return Err{AesCbcError::InvalidKeyLength};
  if (iv.size() != 16) return Err{AesCbcError::InvalidIvLength};
  // Rounds down to whole blocks and adds one, so padding is always 1 to 16 bytes: 5 bytes become
  // 16 with pad 11, and 16 become 32 with pad 16.
  const std::size_t padded = plaintext.size() / 16 * 16 + 16;
  if (out.size() < padded) return Err{AesCbcError::BufferTooSmall};
  const auto pad = static_cast<std::uint8_t>(padded - plaintext.size());
  // memmove allows plaintext and out to overlap. An empty view may have a null pointer, which must
  // not reach memmove.
  if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()),
            out.begin() + static_cast<std::ptrdiff_t>(padded), pad);
  const auto blocks = out.first(padded);
  fenra::crypto::aes256_cbc_encrypt_blocks(Key32(key.data(), 32), Iv16(iv.data(), 16), blocks,
                                           blocks);
  return padded;
}

// Returns the plaintext length, but out must hold the whole ciphertext, as the padding is
// decrypted into it too.
Result<std::size_t, AesCbcError> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                 std::span<std::uint8_t> out) {
  if (key.size() != 32) return Err{AesCbcError::InvalidKeyLength};
  if (iv.size() != 16) return Err{AesCbcError::InvalidIvLength};
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return Err{AesCbcError::InvalidPadding};
  if (out.size() < ciphertext.size()) return Err{AesCbcError::BufferTooSmall};
  const auto blocks = out.first(ciphertext.size());
  fenra::crypto::aes256_cbc_decrypt_blocks(Key32(key.data(), 32), Iv16(iv.data(), 16), ciphertext,
                                           blocks);
  // The last byte tells how many bytes of padding to drop: 32 bytes ending in 11 leave 21.
  const std::uint8_t pad = blocks.back();
  if (pad > 16 || pad > blocks.size()) return Err{AesCbcError::InvalidPadding};
  return blocks.size() - pad;
}

// Writes the iv and the blocks and returns their length without the tag. It still demands room for
// the complete token, so that token_write_tag can follow on the same buffer.
Result<std::size_t, TokenError> token_encrypt_untagged(ByteView key, ByteView iv,
                                                       ByteView plaintext,
                                                       std::span<std::uint8_t> out) {
  if (key.size() != kTokenKeyBytes) return Err{TokenError::InvalidKeyLength};
  if (iv.size() != kTokenIvBytes) return Err{TokenError::InvalidIv};
  const std::size_t total = token_length(plaintext.size());
  if (out.size() < total) return Err{TokenError::BufferTooSmall};
  std::copy(iv.begin(), iv.end(), out.begin());
  const auto sealed = aes_cbc_encrypt(key.subspan(32, 32), iv, plaintext, out.subspan(16));
  if (!sealed) {
    switch (sealed.error()) {
      case AesCbcError::InvalidKeyLength:
        return Err{TokenError::InvalidKeyLength};
      case AesCbcError::BufferTooSmall:
        return Err{TokenError::BufferTooSmall};
      default:
        return Err{TokenError::InvalidIv};
    }
  }
  return 16 + sealed.value();
}

// Signs the first signed_length bytes and puts the tag right behind them. The caller must leave 32
// bytes free there; nothing is checked here.
void token_write_tag(ByteView key, std::span<std::uint8_t> out, std::size_t signed_length) {
  const Hash32 tag = hmac_sha256_tag(key.first(32), out.first(signed_length));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(signed_length));
}

Result<std::size_t, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                              std::span<std::uint8_t> out) {
  const auto untagged = token_encrypt_untagged(key, iv, plaintext, out);
  if (!untagged) return Err{untagged.error()};
  // The tag needs the finished iv and blocks. For 5 bytes of plaintext it covers 32 bytes and the
  // token ends at 64.
  token_write_tag(key, out, untagged.value());
  return untagged.value() + kTokenTagBytes;
}

Result<std::size_t, TokenOpenError> token_decrypt(ByteView key, ByteView token,
                                                  std::span<std::uint8_t> out) {
  if (token.size() < kTokenMinBytes) return Err{TokenOpenError::TooShort};
  if (key.size() != kTokenKeyBytes) return Err{TokenOpenError::DecryptionFailed};
  // In a 64-byte token the signed part is bytes 0 to 31, the iv being the first 16, and the tag is
  // bytes 32 to 63.
  const std::size_t signed_len = token.size() - kTokenTagBytes;
  // Checked before any decryption, so on a mismatch out stays untouched and padding is never
  // examined for a forged or misdirected token.
  if (!hmac_verify(key.first(32), token.first(signed_len), token.subspan(signed_len))) {
    return Err{TokenOpenError::TagMismatch};
  }
  const auto opened = aes_cbc_decrypt(key.subspan(32, 32), token.first(16),
                                      token.subspan(16, signed_len - 16), out);
  if (!opened) return Err{TokenOpenError::DecryptionFailed};
  return opened.value();
}

Hash32 hmac_sha256_tag(ByteView key, ByteView data) {
  return fenra::crypto::hmac_sha256(key, data);
}

bool hmac_verify(ByteView key, ByteView data, ByteView expected_tag) {
  if (expected_tag.size() != 32) return false;
  const Hash32 tag = hmac_sha256_tag(key, data);
  // Every byte is compared whatever the earlier ones gave.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff = diff | (tag[i] ^ expected_tag[i]);
  return diff == 0;
}

// Fills out completely; its size sets how much key material is derived. An absent salt is replaced
// by 32 zero bytes and an absent info by an empty one.
void hkdf_derive(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 std::span<std::uint8_t> out) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  auto okm = fenra::crypto::hkdf_sha256(ikm, salt ? *salt : ByteView(kZeroSalt),
                                        info ? *info : ByteView(), out.size());
  std::copy(okm.begin(), okm.end(), out.begin());
  // The temporary buffer holds the same key bytes as out and would otherwise leave a copy in freed
  // memory.
  fenra::crypto::secure_wipe(okm.data(), okm.size());
}

Hash32 sha256(ByteView bytes) { return fenra::crypto::sha256(bytes); }

// Hashes the pieces as one run with no separators, so "ab" and "c" give the same digest as "a" and
// "bc". Pieces of fixed length, such as a name hash and an identity hash, keep the result
// unambiguous.
Hash32 sha256_parts(std::initializer_list<ByteView> pieces) {
  fenra::crypto::Sha256 h;
  for (const ByteView piece : pieces) h.update(piece);
  return h.finish();
}

void secure_random(std::span<std::uint8_t> out) { fenra::crypto::fill_random(out); }

}  // namespace bravindle
