#include "bravindle/core/keyed_mac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fenra/crypto/kdf.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Digests under the key 00 01 .. 1f as Python's hmac module gives them; the 48-byte message is
// the signed part of a challenge, the 768-byte one spans several blocks.
TEST(KeyedMac, Md5AndSha256UnderA32ByteKey) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> challenge = bytes_of("{sha256}");
  for (int i = 0; i < 40; ++i) challenge.push_back(static_cast<std::uint8_t>(i));
  std::vector<std::uint8_t> long_message;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 256; ++i) long_message.push_back(static_cast<std::uint8_t>(i));
  }
  const struct {
    std::vector<std::uint8_t> message;
    std::string_view md5;
    std::string_view sha256;
  } cases[] = {
      {{}, "4f5c72675d9d0a90b810152b8b22d462",
       "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb"},
      {challenge, "6d1d59991eb0ce8e22ec964068447c96",
       "0988643d19a1da3f98648ba4eec9b8b09b61d95da64bc38ba809c6b7e7bcaf3c"},
      {long_message, "71fcb92fbcd41217f8d7f920dedeced0",
       "4b3f599b52c17a2b0c187f7359441e4041e3ad95407e38cf469cd843952cc120"},
  };
  for (const auto& c : cases) {
    auto md5 = hmac_md5_keyed(key);
    auto sha = hmac_sha256_keyed(key);
    // Two pieces: a keyed computation is fed, not handed the message whole.
    const std::size_t half = c.message.size() / 2;
    md5.update(std::span(c.message).first(half));
    md5.update(std::span(c.message).subspan(half));
    sha.update(std::span(c.message).first(half));
    sha.update(std::span(c.message).subspan(half));
    EXPECT_EQ(hex(md5.finish()), c.md5) << c.message.size();
    const auto tag = sha.finish();
    EXPECT_EQ(hex(tag), c.sha256) << c.message.size();
    EXPECT_EQ(tag, fenra::crypto::hmac_sha256(key, c.message));
  }
}

TEST(KeyedMac, ConstantTimeEqualNeedsEqualLengthAndBytes) {
  const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace bravindle
