/*
 * Checks the decoder of propagation node announces against fixed msgpack bytes written as hex. One
 * test decodes a full seven-element array and compares the resulting fields; the other feeds
 * malformed input and matches the error text of each case. The two share kAnnounce and the unhex
 * helper.
 */
#include "bravindle/lxmf/node_announce.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/encoding.hpp"

namespace bravindle::lxmf {
namespace {

std::vector<std::uint8_t> unhex(std::string_view text) { return fenra::base::hex_decode(text); }

// python3-msgpack: packb([False, 1700000000, True, 2048.9, 10240, [16, 3, 18, 99],
// {1: b"ab", 7: [1, 2]}], use_bin_type=True)
const std::string kAnnounce =
    "97c2ce6553f100c3cb40a001cccccccccdcd280094100312638201c402616207920102";

TEST(PropagationNodeAnnounce, DecodesEveryFieldKeepingMetadataRaw) {
  const auto a = decode_propagation_node_announce(unhex(kAnnounce));
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_FALSE(a->legacy_flag);
  EXPECT_EQ(a->timebase, 1700000000u);
  EXPECT_TRUE(a->propagation_enabled);
  EXPECT_EQ(a->transfer_limit, 2048u);  // 2048.9, truncated
  EXPECT_EQ(a->sync_limit, 10240u);
  // The costs come from the inner array 94 10 03 12 63; its fourth element, 99, is passed over
  // without an error.
  EXPECT_EQ(a->stamp_cost, 16u);
  EXPECT_EQ(a->stamp_flexibility, 3u);
  EXPECT_EQ(a->peering_cost, 18u);
  ASSERT_EQ(a->metadata.size(), 2u);
  // Values stay encoded: c4026162 is the bin header c4 02 followed by "ab", not the bare string.
  EXPECT_EQ(a->metadata[0], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{1, unhex("c4026162")}));
  EXPECT_EQ(a->metadata[1].second, unhex("920102"));
  // An eighth element is skipped (python3-msgpack, with "extra" appended and an empty map).
  EXPECT_TRUE(decode_propagation_node_announce(
                  unhex("98c2ce6553f100c3cd0800cd28009310031280a56578747261"))
                  .ok());
}

TEST(PropagationNodeAnnounce, RefusalsByKind) {
  struct Case {
    std::string wire;
    const char* text;
  };
  const std::string tail = "c3cd0800cd28009310031280";  // enabled .. empty metadata
  // In turn: six elements, a byte after the map, integer 0 where a bool belongs, -1.0 as the
  // transfer limit, two costs instead of three, an oversized map count, input ending after the
  // first bool, and nil in place of the array.
  for (const Case& c : {
           Case{"96c200c3cd0800cd2800931003" "12", "invalid propagation value length"},
           Case{kAnnounce + "00", "trailing propagation data"},
           Case{"9700" "00" + tail, "invalid propagation msgpack type"},
           Case{"97c200c3cbbff0000000000000cd2800931003" "1280", "invalid propagation value"},
           Case{"97c200c3cd0800cd2800921003" "80", "invalid propagation value length"},
           // 200 metadata entries announced with a handful of bytes left.
           Case{"97c200c3cd0800cd280093100312de00c8" "0102", "invalid propagation value length"},
           Case{"97c2", "truncated propagation data"},
           Case{"c0", "invalid propagation msgpack type"},
       }) {
    const auto r = decode_propagation_node_announce(unhex(c.wire));
    ASSERT_FALSE(r.ok()) << c.wire;
    EXPECT_EQ(r.error().display(), c.text) << c.wire;
  }
}

}  // namespace
}  // namespace bravindle::lxmf
