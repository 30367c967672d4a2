#include "fenra/base/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"

namespace fenra::base {
namespace {

std::uint64_t read_le64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// siphash13_vectors.txt is written by tools/vectors/gen_siphash13_vectors.py, whose zero-key
// lines agree with CPython's built-in bytes hash (SipHash-1-3 with the hash secret zeroed).
TEST(SipHash13, MatchesReferenceVectorsUnderBothKeyForms) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/siphash13_vectors.txt");
  ASSERT_TRUE(in) << "missing vector file";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key_hex, message_hex, digest_hex;
    fields >> key_hex >> message_hex >> digest_hex;
    const auto key = hex_decode(key_hex);
    const auto message =
        message_hex == "-" ? std::vector<std::uint8_t>{} : hex_decode(message_hex);
    const std::uint64_t expected = std::stoull(digest_hex, nullptr, 16);
    std::array<std::uint8_t, 16> key_bytes{};
    std::copy(key.begin(), key.end(), key_bytes.begin());
    EXPECT_EQ(siphash13(message, read_le64(key, 0), read_le64(key, 8)), expected)
        << "key " << key_hex << " message " << message_hex;
    EXPECT_EQ((siphash<1, 3>(key_bytes, message)), expected);
    ++count;
  }
  // Every length 0..64 under both keys, block-boundary cases and a long message.
  EXPECT_GE(count, 130);
}

// The reference vectors of the SipHash paper (key 00..0f, message 00..n-1), which check the
// round function and the final block that SipHash-1-3 shares.
TEST(SipHash24, MatchesPublishedVectors) {
  std::array<std::uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  std::vector<std::uint8_t> message(15);
  std::iota(message.begin(), message.end(), std::uint8_t{0});

  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{7, 0xab0200f58b01d137ULL},
                        Case{8, 0x93f5f5799a932462ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ((siphash<2, 4>(key, std::span(message.data(), c.length))), c.expected)
        << "length " << c.length;
  }
}

}  // namespace
}  // namespace fenra::base
