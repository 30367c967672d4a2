#include "bravindle/core/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "crypto/tests/test_support.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;
using fenra::crypto::test::unhex;

std::string head(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return hex(std::span(bytes).first(std::min(n, bytes.size())));
}

TEST(MsgpackWrite, ShortestFormsOfUintBinAndStr) {
  struct UintCase {
    std::uint64_t value;
    const char* wire;
  };
  for (const UintCase& c :
       {UintCase{0, "00"}, UintCase{127, "7f"}, UintCase{128, "cc80"}, UintCase{255, "ccff"},
        UintCase{256, "cd0100"}, UintCase{65535, "cdffff"}, UintCase{65536, "ce00010000"},
        UintCase{0xFFFFFFFF, "ceffffffff"}, UintCase{0x100000000, "cf0000000100000000"}}) {
    std::vector<std::uint8_t> out;
    msgpack_write_uint(out, c.value);
    EXPECT_EQ(hex(out), c.wire) << c.value;
    std::size_t at = 0;
    EXPECT_EQ(msgpack_read_uint(out, at), c.value);
    EXPECT_EQ(at, out.size());
  }
  // Length, then the expected header bytes of the bin and str forms.
  struct LenCase {
    std::size_t length;
    const char* bin_head;
    const char* str_head;
  };
  for (const LenCase& c :
       {LenCase{0, "c400", "a0"}, LenCase{31, "c41f", "bf"}, LenCase{32, "c420", "d920"},
        LenCase{255, "c4ff", "d9ff"}, LenCase{256, "c50100", "da0100"},
        LenCase{65535, "c5ffff", "daffff"}, LenCase{65536, "c600010000", "db00010000"}}) {
    std::vector<std::uint8_t> bin, str;
    msgpack_write_bin(bin, std::vector<std::uint8_t>(c.length, 0x61));
    msgpack_write_str(str, std::string(c.length, 'a'));
    const std::size_t bh = std::string(c.bin_head).size() / 2;
    const std::size_t sh = std::string(c.str_head).size() / 2;
    EXPECT_EQ(head(bin, bh), c.bin_head) << c.length;
    EXPECT_EQ(bin.size(), bh + c.length);
    EXPECT_EQ(head(str, sh), c.str_head) << c.length;
    std::size_t at = 0;
    const auto read = msgpack_read_bin(bin, at);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), c.length);
    at = 0;
    // str32 is not read back by the cursor primitive.
    EXPECT_EQ(msgpack_read_str(str, at).has_value(), c.length <= 65535) << c.length;
  }
}

TEST(MsgpackWrite, FixedWidthWritersAppendWhateverTheValue) {
  // A full buffer grows and keeps what it held; the writers chain.
  std::vector<std::uint8_t> out = {0xAA};
  out.shrink_to_fit();
  msgpack_write_u64(
      msgpack_write_u32(msgpack_write_u16(msgpack_write_u8(out, 255), 0x1234), 0x01020304), 1);
  msgpack_push_byte(msgpack_push_byte(out, 0x7F), 0xC0);
  EXPECT_EQ(hex(out), "aaccffcd1234ce01020304cf00000000000000017fc0");
  // Small values keep the fixed width asked for.
  std::vector<std::uint8_t> small;
  msgpack_write_u32(small, 5);
  EXPECT_EQ(hex(small), "ce00000005");
}

TEST(MsgpackRead, CursorPrimitivesRefuseOtherTypesAndShortInput) {
  for (const char* wire : {"ff", "d005", "c0", "cd01", "ca00000000", ""}) {
    const auto bytes = unhex(wire);
    std::size_t at = 0;
    EXPECT_FALSE(msgpack_read_uint(bytes, at).has_value()) << wire;
  }
  for (const char* wire : {"c405010203", "a3616263", "c5", ""}) {
    const auto bytes = unhex(wire);
    std::size_t at = 0;
    EXPECT_FALSE(msgpack_read_bin(bytes, at).has_value()) << wire;
  }
  for (const char* wire : {"db0000000161", "c40161", "a36162"}) {
    const auto bytes = unhex(wire);
    std::size_t at = 0;
    EXPECT_FALSE(msgpack_read_str(bytes, at).has_value()) << wire;
  }
}

TEST(MsgpackRead, FloatsAndMapHeadersInEachOfTheirForms) {
  struct FloatCase {
    const char* wire;
    std::optional<double> value;
  };
  const FloatCase floats[] = {{"ca3fc00000", 1.5},        {"cb3ff8000000000000", 1.5},
                              {"ca3fc000", std::nullopt}, {"01", std::nullopt},
                              {"c0", std::nullopt},       {"", std::nullopt}};
  for (const auto& c : floats) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    EXPECT_EQ(msgpack_read_float(bytes, at), c.value) << c.wire;
    if (c.value) EXPECT_EQ(at, bytes.size()) << c.wire;
  }
  struct MapCase {
    const char* wire;
    std::optional<std::uint64_t> entries;
  };
  const MapCase maps[] = {{"80", 0},
                          {"8f", 15},
                          {"de0100", 256},
                          {"df00010000", 65536},
                          {"de01", std::nullopt},
                          {"90", std::nullopt},
                          {"", std::nullopt}};
  for (const auto& c : maps) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    EXPECT_EQ(msgpack_read_map_header(bytes, at), c.entries) << c.wire;
  }
}

TEST(MsgpackRead, TextIsAStringWholeInsideTheInputAndValidUtf8) {
  const struct {
    const char* wire;
    std::optional<std::string> text;
    std::size_t cursor;  // after a text
  } cases[] = {
      {"a0", "", 1},
      {"a3616263", "abc", 4},
      {"d900", "", 2},
      {"d9", std::nullopt, 0},      // the length byte is missing
      {"da0100", std::nullopt, 0},  // 256 announced big-endian, none there
      {"db00000001"
       "61",
       std::nullopt, 0},  // str32 is not read, whole or not
      {"01", std::nullopt, 0},
      {"c40161", std::nullopt, 0},
      {"c0", std::nullopt, 0},
      {"a1ff", std::nullopt, 0},  // not UTF-8
      {"a2c3a9", "\xc3\xa9", 3},
      {"a3eda080", std::nullopt, 0},  // a surrogate
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    const std::optional<std::string> text = msgpack_read_text(bytes, at);
    EXPECT_EQ(text, c.text) << c.wire;
    if (c.text) EXPECT_EQ(at, c.cursor) << c.wire;
  }
  // 0xBF announces 31 bytes; the cursor stops right after them, where the next value begins.
  std::vector<std::uint8_t> two = unhex("bf");
  two.insert(two.end(), 31, 'z');
  two.push_back(0xA1);
  two.push_back('y');
  std::size_t at = 0;
  EXPECT_EQ(msgpack_read_text(two, at), std::string(31, 'z'));
  EXPECT_EQ(msgpack_read_text(two, at), "y");
  EXPECT_EQ(at, two.size());
}

std::vector<std::uint8_t> nested_arrays(int levels) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(levels), 0x91);
  out.push_back(0xC0);
  return out;
}

TEST(MsgpackSkip, WalksEveryTypeAndStopsAtDepthAndTruncation) {
  // One complete value each, followed by a marker byte that must not be consumed.
  const char* const whole[] = {"05",
                               "e0",
                               "c0",
                               "c2",
                               "c3",
                               "a3616263",
                               "c40101",
                               "c5000101",
                               "c600000001"
                               "01",
                               "d90161",
                               "da000161",
                               "db0000000161",
                               "cc01",
                               "d001",
                               "cd0001",
                               "d10001",
                               "ce00000001",
                               "d200000001",
                               "ca3f800000",
                               "cf0000000000000001",
                               "d30000000000000001",
                               "cb3ff0000000000000",
                               "d40101",
                               "d5010102",
                               "d60101020304",
                               "d7010102030405060708",
                               "d801"
                               "0102030405060708090a0b0c0d0e0f10",
                               "c70201aabb",
                               "c8000201aabb",
                               "c90000000201aabb",
                               "9201a161",
                               "dc000201c0",
                               "dd0000000101",
                               "8101a161",
                               "de000101c0",
                               "df0000000101c2",
                               "90",
                               "80"};
  for (const char* wire : whole) {
    auto bytes = unhex(wire);
    const std::size_t size = bytes.size();
    bytes.push_back(0x99);
    std::size_t at = 0;
    ASSERT_TRUE(skip_msgpack_value(bytes, at, kMsgpackSkipDepth)) << wire;
    EXPECT_EQ(at, size) << wire;
    // Every proper prefix is a truncated value.
    for (std::size_t cut = 0; cut < size; ++cut) {
      std::size_t c = 0;
      EXPECT_FALSE(skip_msgpack_value(std::span(bytes).first(cut), c, kMsgpackSkipDepth))
          << wire << " cut " << cut;
    }
  }
  std::size_t at = 0;
  EXPECT_FALSE(skip_msgpack_value(unhex("c1"), at, 64));
  at = 0;
  EXPECT_FALSE(skip_msgpack_value(unhex("90"), at, 0));
  at = 0;
  EXPECT_TRUE(skip_msgpack_value(nested_arrays(64), at, 64));
  at = 0;
  EXPECT_FALSE(skip_msgpack_value(nested_arrays(65), at, 64));
  // A declared count far beyond the input fails on the missing elements.
  at = 0;
  EXPECT_FALSE(skip_msgpack_value(unhex("ddffffffff"), at, 64));
  at = 0;
  const auto two = unhex("92c0c3ff");
  const auto value = msgpack_value_bytes(two, at, 64);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(hex(*value), "92c0c3");
}

TEST(UnpackResponse, TakesTheSixteenByteIdAndTheRawValue) {
  const std::string id16 = "c410" + std::string(32, 'a');
  const auto nil = unpack_response(unhex("92" + id16 + "c0"));
  ASSERT_TRUE(nil.has_value());
  EXPECT_EQ(hex(nil->request_id), std::string(32, 'a'));
  EXPECT_EQ(hex(nil->response), "c0");
  const auto trailing = unpack_response(unhex("92" + id16 + "92a1780102"));
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(hex(trailing->response),
            "92a178"
            "01");
  // bin16 and bin32 ids are accepted as long as the length is 16.
  EXPECT_TRUE(unpack_response(unhex("92c50010" + std::string(32, 'b') + "01")).has_value());
  for (const std::string& bad :
       {"92c40f" + std::string(30, 'a') + "c0", "92b0" + std::string(32, 'a') + "c0",
        "93" + id16 + "c0", "92" + id16, "92" + id16 + "c1", std::string("92")}) {
    EXPECT_FALSE(unpack_response(unhex(bad)).has_value()) << bad;
  }
}

MsgpackValue read_all(const std::string& wire, std::uint16_t depth = 1024) {
  const auto bytes = unhex(wire);
  std::size_t at = 0;
  auto v = read_msgpack_value(bytes, at, depth);
  EXPECT_TRUE(v.ok()) << wire << ": " << (v.ok() ? "" : v.error().display());
  return v.ok() ? v.value() : MsgpackValue{};
}

std::string write_hex(const MsgpackValue& v) {
  std::vector<std::uint8_t> out;
  write_msgpack_value(out, v);
  return hex(out);
}

TEST(MsgpackValue, ReadsAndWritesBackInTheShortestForm) {
  // Input, then its shortest rewriting.
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"c0", "c0"},
                        Case{"c1", "c0"},
                        Case{"c3", "c3"},
                        Case{"d005", "05"},
                        Case{"cf0000000000000080", "cc80"},
                        Case{"ff", "ff"},
                        Case{"d0e0", "e0"},
                        Case{"d0df", "d0df"},
                        Case{"d1ff7f", "d1ff7f"},
                        Case{"d3ffffffff7fffffff", "d3ffffffff7fffffff"},
                        Case{"d2ffff8000", "d18000"},
                        Case{"ca3fc00000", "ca3fc00000"},
                        Case{"cb3ff8000000000000", "cb3ff8000000000000"},
                        Case{"d90161", "a161"},
                        Case{"a2c328", "c402c328"},
                        Case{"c50002abcd", "c402abcd"},
                        Case{"dc0001c2", "91c2"},
                        Case{"de00020102a161c0", "820102a161c0"},
                        Case{"820101"
                             "0102",
                             "8201010102"},
                        Case{"c70301aabbcc", "c70301aabbcc"},
                        Case{"c70401aabbccdd", "d601aabbccdd"},
                        Case{"d4ff01", "d4ff01"}}) {
    EXPECT_EQ(write_hex(read_all(c.in)), c.out) << c.in;
  }
  const MsgpackValue five = read_all("d005");
  EXPECT_EQ(five.kind, MsgpackValue::Kind::Integer);
  EXPECT_FALSE(five.negative);
  EXPECT_EQ(five.unsigned_value, 5u);
  const MsgpackValue raw = read_all("a2c328");
  EXPECT_EQ(raw.kind, MsgpackValue::Kind::String);
  EXPECT_FALSE(raw.utf8_valid);
  // Duplicated map keys stay, in order.
  const MsgpackValue dup = read_all("82a16101a16102");
  ASSERT_EQ(dup.map.size(), 2u);
  EXPECT_EQ(dup.map[1].second.unsigned_value, 2u);
  // Built values write their shortest forms too.
  EXPECT_EQ(write_hex(MsgpackValue::of_int(-33)), "d0df");
  EXPECT_EQ(write_hex(MsgpackValue::of_int(-32769)), "d2ffff7fff");
  EXPECT_EQ(write_hex(MsgpackValue::of_int(INT64_MIN)), "d38000000000000000");
  std::string sixteen_nils = "dc0010";
  for (int i = 0; i < 16; ++i) sixteen_nils += "c0";
  EXPECT_EQ(write_hex(MsgpackValue::of_array(std::vector<MsgpackValue>(16))), sixteen_nils);
}

TEST(MsgpackValue, ErrorsNameTheirKindAndCause) {
  struct Case {
    const char* wire;
    std::uint16_t depth;
    const char* text;
  };
  for (const Case& c : {
           Case{"", 8, "I/O error while reading marker byte: failed to fill whole buffer"},
           Case{"cd01", 8, "I/O error while reading non-marker bytes: failed to fill whole buffer"},
           Case{"c4050102", 8,
                "I/O error while reading non-marker bytes: Expected 5 bytes, read 2 bytes"},
           Case{"ddffffffff", 8,
                "I/O error while reading marker byte: failed to fill whole buffer"},
           Case{"c400", 1, "depth limit exceeded"},
           Case{"c0", 0, "depth limit exceeded"},
           // Each level of nesting costs two: [nil] needs 3.
           Case{"91c0", 2, "depth limit exceeded"},
           Case{"9191c0", 4, "depth limit exceeded"},
       }) {
    const auto bytes = unhex(c.wire);
    std::size_t at = 0;
    const auto v = read_msgpack_value(bytes, at, c.depth);
    ASSERT_FALSE(v.ok()) << c.wire;
    EXPECT_EQ(v.error().display(), c.text) << c.wire;
  }
  std::size_t at = 0;
  EXPECT_TRUE(read_msgpack_value(unhex("c400"), at, 2).ok());
  at = 0;
  EXPECT_TRUE(read_msgpack_value(unhex("91c0"), at, 3).ok());
  at = 0;
  EXPECT_TRUE(read_msgpack_value(unhex("9191c0"), at, 5).ok());
}

}  // namespace
}  // namespace bravindle
