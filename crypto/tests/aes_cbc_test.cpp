#include "fenra/crypto/aes_cbc.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "fenra/crypto/ed25519.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::hex;
using test::unhex;

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256): four blocks, each prefix of the chain.
const char* const kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kIv = "000102030405060708090a0b0c0d0e0f";
const char* const kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(Aes256Cbc, MatchesSp800_38aForEveryPrefixOfTheChain) {
  const auto key = unhex(kKey);
  const auto iv = unhex(kIv);
  const auto plain = unhex(kPlain);
  const auto cipher = unhex(kCipher);
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  const std::span<const std::uint8_t, 16> v(iv.data(), 16);
  for (std::size_t blocks = 0; blocks <= 4; ++blocks) {
    const std::size_t n = blocks * 16;
    std::vector<std::uint8_t> out(n);
    aes256_cbc_encrypt_blocks(k, v, std::span(plain).first(n), out);
    EXPECT_EQ(hex(out), hex(std::span(cipher).first(n))) << blocks;
    // In place, the other way.
    aes256_cbc_decrypt_blocks(k, v, out, out);
    EXPECT_EQ(hex(out), hex(std::span(plain).first(n))) << blocks;
  }
}

TEST(Aes256Cbc, RefusesPartialBlocksAndShortOutputs) {
  const std::vector<std::uint8_t> key(32), iv(16), in(17);
  std::vector<std::uint8_t> out(32);
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  const std::span<const std::uint8_t, 16> v(iv.data(), 16);
  EXPECT_THROW(aes256_cbc_encrypt_blocks(k, v, in, out), std::invalid_argument);
  EXPECT_THROW(aes256_cbc_decrypt_blocks(k, v, std::span(out).first(32), std::span(out).first(16)),
               std::invalid_argument);
}

TEST(Ed25519PublicKeyIsValid, AcceptsRealKeysAndRefusesNonPoints) {
  const std::vector<std::uint8_t> seed(32, 7);
  const auto pair = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_TRUE(ed25519_public_key_is_valid(pair.public_key()));
  // y = 2 has no x on the curve; the identity point (y = 1) has small order; p itself is not
  // canonical; 31 bytes are not a key.
  std::vector<std::uint8_t> y2(32, 0), identity(32, 0), p(32, 0xff);
  y2[0] = 2;
  identity[0] = 1;
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(ed25519_public_key_is_valid(y2));
  EXPECT_FALSE(ed25519_public_key_is_valid(identity));
  EXPECT_FALSE(ed25519_public_key_is_valid(p));
  EXPECT_FALSE(ed25519_public_key_is_valid(std::span(pair.public_key()).first(31)));

  // Decompression alone: small-order points decode, a y without an x does not.
  EXPECT_TRUE(ed25519_point_decompresses(pair.public_key()));
  EXPECT_TRUE(ed25519_point_decompresses(identity));
  EXPECT_TRUE(ed25519_point_decompresses(std::vector<std::uint8_t>(32, 0)));
  EXPECT_FALSE(ed25519_point_decompresses(y2));
  EXPECT_FALSE(ed25519_point_decompresses(std::span(pair.public_key()).first(31)));
}

}  // namespace
}  // namespace fenra::crypto
