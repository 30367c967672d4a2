// MD5 over the cipher library, as the management socket's older challenge answers use it.

#include "fenra/crypto/md5.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::hex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Hashes the message in updates of `piece` bytes, the last one cut to what is left: 80 bytes in
// pieces of 63 go in as 63 and 17. An empty message makes no update call, so its digest comes from
// finish() alone. `piece` must not be zero, or the loop would not advance.
std::string md5_hex(std::span<const std::uint8_t> message, std::size_t piece) {
  Md5 h;
  for (std::size_t i = 0; i < message.size(); i += piece) {
    h.update(message.subspan(i, std::min(piece, message.size() - i)));
  }
  return hex(h.finish());
}

// The test suite of RFC 1321, fed whole and in pieces that straddle the 64-byte block.
TEST(Md5, PublishedVectorsWholeAndInPieces) {
  const struct {
    std::string_view message;
    std::string_view digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const auto m = bytes_of(c.message);
    // The longest message has 80 bytes, so 1000 feeds each one whole. Pieces of 7 and of 63 both
    // start an update at byte 63, which then crosses the block boundary at 64.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{7},
                                    std::size_t{63}}) {
      EXPECT_EQ(md5_hex(m, piece), c.digest) << c.message << " in pieces of " << piece;
    }
  }
}

TEST(Md5, AFinishedDigestTakesNothingMore) {
  Md5 h;
  (void)h.finish();
  // A finished object must refuse both calls, even when no byte was ever hashed.
  EXPECT_THROW(h.update(bytes_of("x")), std::runtime_error);
  EXPECT_THROW((void)h.finish(), std::runtime_error);
}

}  // namespace
}  // namespace fenra::crypto
