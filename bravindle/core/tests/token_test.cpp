/*
 * Checks the sealed token format and the primitives under it: AES-CBC with padding, HMAC-SHA256,
 * HKDF and a SHA-256 over several parts. A token is the IV, the ciphertext and a 32-byte tag over
 * both; the first half of the 64-byte key makes the tag and the second half encrypts. Opening
 * checks the tag before it decrypts, so the tests tell a changed token from one that is tagged
 * correctly but padded wrongly. Expected values come from a vector file, published test cases or
 * direct calls of a lower layer.
 */
#include "bravindle/core/token.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fenra/crypto/aes_cbc.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::hex;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::unhex;

TEST(Token, SealsToTheIndependentlyComputedBytesAndOpensBack) {
  const auto doc = load_vectors("mesh.json");
  for (const auto& c : member(doc, "tokens").as_array()) {
    const auto key = bytes_member(c, "key");
    const auto iv = bytes_member(c, "iv");
    const auto plain = bytes_member(c, "plaintext");
    const auto expected = bytes_member(c, "token");
    // Names the failing vector by its plaintext length.
    SCOPED_TRACE(plain.size());
    ASSERT_EQ(expected.size(), token_length(plain.size()));
    // An exact buffer is enough.
    std::vector<std::uint8_t> out(token_length(plain.size()));
    const auto n = token_encrypt(key, iv, plain, out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), expected.size());
    EXPECT_EQ(hex(out), hex(expected));

    // As large as the whole token, which is more than the plaintext needs; the returned length
    // then says how much of it is real.
    std::vector<std::uint8_t> opened(expected.size());
    const auto m = token_decrypt(key, expected, opened);
    ASSERT_TRUE(m.ok());
    opened.resize(m.value());
    EXPECT_EQ(opened, plain);
  }
}

TEST(Token, LengthsFollowTheBlockRounding) {
  // An empty and a 15-byte plaintext take one block, 16 bytes take two.
  EXPECT_EQ(token_length(0), 64u);
  // 16 bytes of IV, the padded ciphertext and 32 bytes of tag: 15 bytes pad to 16, giving 64. A
  // full block gets a whole block of padding, so 16 becomes 32, giving 80.
  EXPECT_EQ(token_length(15), 64u);
  EXPECT_EQ(token_length(16), 80u);
  // The empty plaintext's ciphertext is one block of sixteen 0x10 bytes, encrypted.
  const std::vector<std::uint8_t> key(64, 0x42), iv(16, 0x24);
  std::vector<std::uint8_t> tok(64), block(16);
  ASSERT_TRUE(token_encrypt(key, iv, {}, tok).ok());
  const std::vector<std::uint8_t> sixteen(16, 0x10);
  // Encrypts the padding block directly with the second half of the key, to compare it with token
  // bytes 16 to 31, which follow the IV.
  fenra::crypto::aes256_cbc_encrypt_blocks(std::span<const std::uint8_t, 32>(key.data() + 32, 32),
                                           std::span<const std::uint8_t, 16>(iv.data(), 16),
                                           sixteen, block);
  EXPECT_EQ(hex(std::span(tok).subspan(16, 16)), hex(block));
}

TEST(Token, RefusesBadKeysIvsAndBuffersBeforeWriting) {
  const std::vector<std::uint8_t> key(64, 1), iv(16, 2), plain(20, 3);
  struct Case {
    std::size_t key_len, iv_len, out_len;
    TokenError error;
  };
  // The 20-byte plaintext pads to 32, so a token needs 16 + 32 + 32 = 80 bytes and 79 is one
  // short. The last case breaks all three rules at once to fix the order of the checks.
  for (const Case& c :
       {Case{32, 16, 80, TokenError::InvalidKeyLength},
        Case{65, 16, 80, TokenError::InvalidKeyLength}, Case{64, 15, 80, TokenError::InvalidIv},
        Case{64, 16, 79, TokenError::BufferTooSmall},
        // Key is checked first, IV second.
        Case{32, 15, 10, TokenError::InvalidKeyLength}}) {
    // The 0xEE filling is a marker: a refusal that had already written something would change it.
    std::vector<std::uint8_t> k(c.key_len, 1), v(c.iv_len, 2), out(c.out_len, 0xEE);
    const auto r = token_encrypt(k, v, plain, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_len, 0xEE));
  }
}

TEST(Token, AnyChangedByteFailsTheTagAndNothingIsDecrypted) {
  const std::vector<std::uint8_t> key(64, 7), iv(16, 8), plain(40, 9);
  std::vector<std::uint8_t> tok(token_length(plain.size()));
  ASSERT_TRUE(token_encrypt(key, iv, plain, tok).ok());
  std::vector<std::uint8_t> out(tok.size(), 0xEE);
  // Token length is 16 + 48 + 32 = 96, so the flipped bit passes through the IV, the ciphertext
  // and the tag. The output is not refilled between rounds, so the one comparison after the loop
  // covers every round.
  for (std::size_t i = 0; i < tok.size(); ++i) {
    auto bad = tok;
    bad[i] ^= 0x01;
    const auto r = token_decrypt(key, bad, out);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error(), TokenOpenError::TagMismatch) << i;
  }
  EXPECT_EQ(out, std::vector<std::uint8_t>(tok.size(), 0xEE));
  // One byte below 64, the length of a token for an empty plaintext.
  EXPECT_EQ(token_decrypt(key, std::span(tok).first(63), out).error(), TokenOpenError::TooShort);
  // A well-tagged token whose one block decrypts to a last byte of 17 fails as a decryption:
  // the first block of a sealed 16-byte message, without its padding block.
  std::vector<std::uint8_t> forged(iv);
  const std::vector<std::uint8_t> block(16, 0x11);
  std::vector<std::uint8_t> enc(32);
  ASSERT_TRUE(aes_cbc_encrypt(std::span(key).subspan(32), iv, block, enc).ok());
  forged.insert(forged.end(), enc.begin(), enc.begin() + 16);
  // Computed over the IV and the shortened ciphertext with the tagging half of the key, so the
  // token passes the tag check and the bad padding is actually reached.
  const Hash32 tag = hmac_sha256_tag(std::span(key).first(32), forged);
  forged.insert(forged.end(), tag.begin(), tag.end());
  EXPECT_EQ(token_decrypt(key, forged, out).error(), TokenOpenError::DecryptionFailed);
}

TEST(AesCbc, PaddingRulesAndRefusalsInOrder) {
  const std::vector<std::uint8_t> key(32, 5), iv(16, 6);
  const auto k = std::span<const std::uint8_t>(key);
  std::vector<std::uint8_t> out(64);
  // Encrypt raw blocks whose last plaintext byte is 17 or 0 by sealing them as the first block
  // of a longer message: CBC's first block does not depend on what follows.
  auto first_block_of = [&](std::uint8_t last) {
    std::vector<std::uint8_t> pt(16, 0x33);
    pt[15] = last;
    std::vector<std::uint8_t> enc(32);
    EXPECT_TRUE(aes_cbc_encrypt(k, iv, pt, enc).ok());
    enc.resize(16);
    return enc;
  };
  // Only the last byte decides: 17 exceeds the block, 0 is accepted and removes nothing, 16
  // removes the whole block. The other fifteen bytes are 0x33, so the last case also shows that
  // they are not compared with the padding length.
  EXPECT_EQ(aes_cbc_decrypt(k, iv, first_block_of(17), out).error(), AesCbcError::InvalidPadding);
  EXPECT_EQ(aes_cbc_decrypt(k, iv, first_block_of(0), out).value(), 16u);
  EXPECT_EQ(aes_cbc_decrypt(k, iv, first_block_of(16), out).value(), 0u);

  EXPECT_EQ(aes_cbc_decrypt(std::span(key).first(31), iv, first_block_of(1), out).error(),
            AesCbcError::InvalidKeyLength);
  EXPECT_EQ(aes_cbc_decrypt(k, std::span(iv).first(15), first_block_of(1), out).error(),
            AesCbcError::InvalidIvLength);
  // An empty ciphertext and one of 17 bytes, which is not a whole number of blocks, are both
  // reported as bad padding and have no error of their own.
  EXPECT_EQ(aes_cbc_decrypt(k, iv, {}, out).error(), AesCbcError::InvalidPadding);
  EXPECT_EQ(aes_cbc_decrypt(k, iv, std::vector<std::uint8_t>(17), out).error(),
            AesCbcError::InvalidPadding);
  // The plaintext would be 15 bytes and would fit, but the output must have room for the padded
  // block of 16.
  EXPECT_EQ(aes_cbc_decrypt(k, iv, first_block_of(1), std::span(out).first(15)).error(),
            AesCbcError::BufferTooSmall);
  EXPECT_EQ(aes_cbc_encrypt(k, iv, std::vector<std::uint8_t>(16), std::span(out).first(31)).error(),
            AesCbcError::BufferTooSmall);
}

TEST(Hmac, VerifyNeedsTheWholeTag) {
  const std::vector<std::uint8_t> key = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto data = fenra::crypto::test::bytes_of("Hi There");
  // RFC 4231 test case 1.
  const Hash32 tag = hmac_sha256_tag(key, data);
  EXPECT_EQ(hex(tag), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_TRUE(hmac_verify(key, data, tag));
  // Every byte given is right, so a comparison that ran only over the shorter length would accept
  // it.
  EXPECT_FALSE(hmac_verify(key, data, std::span(tag).first(31)));
  auto last = tag;
  // Changes one bit of the final byte, so the comparison has to reach the end of the tag.
  last[31] ^= 0x80;
  EXPECT_FALSE(hmac_verify(key, data, last));
}

TEST(HkdfDerive, AbsentSaltIsThirtyTwoZerosAndLongOutputsRunOn) {
  // RFC 5869 test case 3 (no salt, no info).
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> okm(42);
  hkdf_derive(ikm, std::nullopt, std::nullopt, okm);
  EXPECT_EQ(hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  std::vector<std::uint8_t> zero_salt(42);
  // HKDF defines a missing salt as a hash length of zeros, so both calls must agree.
  hkdf_derive(ikm, std::vector<std::uint8_t>(32, 0), std::nullopt, zero_salt);
  EXPECT_EQ(zero_salt, okm);
  // 33 bytes: T(1) then the first byte of T(2), which is byte 32 of any longer output.
  std::vector<std::uint8_t> o33(33), o64(64);
  const auto salt = unhex("0102");
  hkdf_derive(ikm, salt, unhex("aa"), o33);
  hkdf_derive(ikm, salt, unhex("aa"), o64);
  EXPECT_EQ(hex(o33), hex(std::span(o64).first(33)));
}

TEST(Sha256Parts, EqualsTheDigestOfTheJoinedBytes) {
  // The empty part in the middle must add nothing: no separator and no length goes into the
  // digest.
  const auto a = unhex("0102"), b = unhex(""), c = unhex("030405");
  EXPECT_EQ(sha256_parts({a, b, c}), sha256(unhex("0102030405")));
}

}  // namespace
}  // namespace bravindle
