/*
 * Tests the MessagePack readers, the skipper and the writers, with wire bytes written as hex.
 * expect_reads drives the readers through tables and also checks the cursor: it must reach the end
 * after a success and stay at 0 after a failure. The writer test works the other way, comparing
 * output bytes with the expected ones around the sizes where a longer header begins.
 */
#include "bravindle/lxmf/msgpack.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"

namespace bravindle::lxmf {
namespace {

using K = PropagationCodecError::Kind;

std::vector<std::uint8_t> unhex(std::string_view text) { return fenra::base::hex_decode(text); }

// With no value, the read must fail with error; with a value, error is ignored and left as {}.
struct ReadCase {
  const char* wire;
  std::optional<std::uint64_t> value;
  K error;
};

void expect_reads(CodecResult<std::uint64_t> (*read)(Bytes, std::size_t&),
                  const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    const auto r = read(bytes, at);
    // Must be an ASSERT: on a mismatch the lines below would ask a failed result for its value or
    // a good one for its error.
    ASSERT_EQ(r.ok(), c.value.has_value()) << c.wire;
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.wire;
      EXPECT_EQ(at, bytes.size()) << c.wire;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.wire;
      EXPECT_EQ(at, 0u) << c.wire;  // a failed read leaves the cursor alone
    }
  }
}

TEST(LxmfRead, UnsignedIntegersAcceptNonNegativeSignedForms) {
  // The sign decides, not the type byte: d005 is a signed 5 and passes, while d0ff and ff are both
  // -1 and exceed limits instead of being a wrong type.
  expect_reads(lxmf_read_uint, {{"05", 5, {}},
                                {"cc80", 128, {}},
                                {"cf0102030405060708", 0x0102030405060708, {}},
                                {"d005", 5, {}},
                                {"d37fffffffffffffff", 0x7FFFFFFFFFFFFFFF, {}},
                                {"d0ff", std::nullopt, K::ExceedsLimits},
                                {"ff", std::nullopt, K::ExceedsLimits},
                                {"d38000000000000000", std::nullopt, K::ExceedsLimits},
                                {"c0", std::nullopt, K::InvalidType},
                                {"a161", std::nullopt, K::InvalidType},
                                {"cd01", std::nullopt, K::Truncated},
                                {"", std::nullopt, K::Truncated}});
  EXPECT_EQ(PropagationCodecError(K::ExceedsLimits).display(),
            "propagation value exceeds codec limits");
  EXPECT_EQ(PropagationCodecError(K::InvalidType).display(), "invalid propagation msgpack type");
}

TEST(LxmfRead, FloatsAreTruncatedWhenFiniteAndNotNegative) {
  // Negative zero is not below zero, so it reads as 0. The largest double under 2^64 is 2^64 -
  // 2048, hence the trailing F800; 2^64 itself no longer fits the result.
  expect_reads(lxmf_read_uint_or_float,
               {{"cb3ffe666666666666", 1, {}},                           // 1.9
                {"cb8000000000000000", 0, {}},                           // -0.0
                {"ca40400000", 3, {}},                                   // 3.0f
                {"cb43efffffffffffff", 0xFFFFFFFFFFFFF800, {}},          // just below 2^64
                {"cbbff0000000000000", std::nullopt, K::InvalidValue},   // -1.0
                {"cb7ff8000000000000", std::nullopt, K::InvalidValue},   // NaN
                {"ca7f800000", std::nullopt, K::InvalidValue},           // inf
                {"cb43f0000000000000", std::nullopt, K::ExceedsLimits},  // 2^64
                {"cb3ff0", std::nullopt, K::Truncated},
                {"d005", 5, {}},
                {"c3", std::nullopt, K::InvalidType}});
}

TEST(LxmfRead, ArrayAndMapHeaders) {
  // Just the header is read, so 93 succeeds with none of its three elements present.
  expect_reads(lxmf_read_array_len, {{"93", 3, {}},
                                     {"dc0100", 256, {}},
                                     {"dd00010000", 65536, {}},
                                     {"83", std::nullopt, K::InvalidType},
                                     {"dc01", std::nullopt, K::Truncated}});
  expect_reads(lxmf_read_map_len, {{"8f", 15, {}},
                                   {"de0010", 16, {}},
                                   {"df00000001", 1, {}},
                                   {"90", std::nullopt, K::InvalidType},
                                   {"df000000", std::nullopt, K::Truncated}});
}

TEST(LxmfSkip, ReportsTruncationReservedBytesAndDepth) {
  struct Case {
    std::string wire;
    unsigned depth;
    std::optional<K> error;
  };
  // Alternating digits spell 91 sixty-four times, that is 64 nested one-element arrays.
  std::string deep(128, '9');
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = '1';
  // A container uses up a level even when empty, so 90 fails at depth 0. Sixty-four arrays around
  // a nil fit a depth of 64, and one more does not.
  const std::vector<Case> cases = {{"92c0a161", 64, std::nullopt},
                                   {"92c0", 64, K::Truncated},
                                   {"c1", 64, K::InvalidType},
                                   {"91c1", 64, K::InvalidType},
                                   {"90", 0, K::InvalidType},
                                   {deep + "c0", 64, std::nullopt},
                                   {"91" + deep + "c0", 64, K::InvalidType}};
  for (const Case& c : cases) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    EXPECT_EQ(lxmf_skip_value(bytes, at, c.depth),
              c.error ? std::optional(PropagationCodecError(*c.error)) : std::nullopt)
        << c.wire;
  }
  // The trailing ff is a separate value, so it must not be part of the returned bytes, which keep
  // the array's own header.
  const auto two = unhex("92c0c3ff");
  std::size_t at = 0;
  const auto value = lxmf_value_bytes(two, at);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(fenra::base::hex_encode(value.value()), "92c0c3");
}

TEST(LxmfWrite, ShortestHeadersAndIdLists) {
  struct Case {
    std::uint64_t count;
    const char* wire;
  };
  // Counts on either side of a header change: 15 is the last to fit a one-byte header, 65535 the
  // last to fit three bytes.
  for (const Case& c : {Case{0, "90"}, Case{15, "9f"}, Case{16, "dc0010"}, Case{65535, "dcffff"},
                        Case{65536, "dd00010000"}}) {
    std::vector<std::uint8_t> out;
    lxmf_write_array_len(out, c.count);
    EXPECT_EQ(fenra::base::hex_encode(out), c.wire);
  }
  std::vector<std::uint8_t> out;
  lxmf_write_uint(out, 65536);
  EXPECT_EQ(fenra::base::hex_encode(out), "ce00010000");
  out.clear();
  const std::vector<std::array<std::uint8_t, 32>> ids{{1}, {2}};
  lxmf_write_id_list(out, ids);
  // One array header byte, then a two-byte binary header and 32 bytes per id; the second id
  // therefore starts at 1 + 34 + 2 = 37.
  ASSERT_EQ(out.size(), 1u + 2 * 34);
  EXPECT_EQ(out[0], 0x92);
  EXPECT_EQ(out[1], 0xC4);
  EXPECT_EQ(out[2], 0x20);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[37], 2);
}

}  // namespace
}  // namespace bravindle::lxmf
