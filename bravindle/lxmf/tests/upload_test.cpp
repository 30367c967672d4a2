/*
 * Checks the byte layout of a propagation upload: a two-element msgpack array of a float64 time
 * and a one-element array, whose bin holds the message followed by its stamp.
 */
#include "bravindle/lxmf/upload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "fenra/base/encoding.hpp"

namespace bravindle::lxmf {
namespace {

using fenra::base::hex_encode;

std::array<std::uint8_t, kStampBytes> counting_stamp() {
  std::array<std::uint8_t, kStampBytes> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(PropagationUpload, TimestampThenTheStampedMessageAsOneBin) {
  const auto stamp = counting_stamp();
  const std::string stamp_hex = hex_encode(stamp);
  const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // python3-msgpack: packb([1700000000.25, [b"hello" + stamp]], use_bin_type=True)
  EXPECT_EQ(hex_encode(build_propagation_upload(hello, 1700000000.25, stamp)),
            "92cb41d954fc4010000091c42568656c6c6f" + stamp_hex);

  // The bin header by the joined length: message plus 32.
  struct Case {
    std::size_t message;
    std::string header;
  };
  // Lengths sit on either side of each header change: 223 + 32 = 255 still fits c4, 224 + 32 = 256
  // needs c5, and 65504 + 32 = 65536 needs c6.
  for (const Case& c : {Case{0, "c420"}, Case{223, "c4ff"}, Case{224, "c50100"},
                        Case{65503, "c5ffff"}, Case{65504, "c600010000"}}) {
    const std::vector<std::uint8_t> message(c.message, 0xAB);
    const auto body = build_propagation_upload(message, 0.0, stamp);
    const std::string h = hex_encode(body);
    // Zero is eight zero bytes of a float64.
    EXPECT_EQ(h.substr(0, 22 + c.header.size()), "92cb000000000000000091" + c.header)
        << c.message;
    // The 11 fixed bytes are 92, the nine-byte float64 and 91.
    EXPECT_EQ(body.size(), 11 + c.header.size() / 2 + c.message + kStampBytes) << c.message;
    EXPECT_EQ(h.substr(h.size() - 64), stamp_hex);
  }
  // An empty message still carries its stamp: 11 + 2 + 32 = 45.
  EXPECT_EQ(build_propagation_upload({}, 0.0, stamp).size(), 45u);
}

}  // namespace
}  // namespace bravindle::lxmf
