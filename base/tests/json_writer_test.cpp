/*
 * Checks how JSON values become text, and that the text reads back to the same value. Values are
 * built directly, parsed from literals or drawn at random, then passed to the compact, sorted and
 * pretty writers, whose output is compared with exact strings or parsed again. The round trips
 * rest on Value equality, which ignores member order but compares numbers by their text. A kept
 * order therefore needs a second comparison of the text itself. The random parts use fixed seeds,
 * and each test builds its own values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::base::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    // A view with its own length, because one row holds a NUL byte that would end a plain C string
    // early.
    std::string_view text;
    std::string_view json;
  };
  constexpr Case kCases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      // Everything else is written as it is: slash, DEL, non-ASCII.
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x85",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x85\""},
      {"", R"("")"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(write_compact(Value(std::string(c.text))), c.json);
    // The starting "x" must survive: write_string appends to the caller's buffer and does not
    // clear it.
    std::string out = "x";
    write_string(c.text, out);
    EXPECT_EQ(out, "x" + std::string(c.json));
  }
}

TEST(JsonWriter, CompactKeepsMemberOrderAndNumberText) {
  // Number texts pass through untouched: 1.50 keeps its zero, 1E3 its capital, and 1e400 survives
  // although no double can hold it.
  Value v = parse(
      " { \"b\" : [ 1.50 , -0 , 1E3 , 1e400 ] , \"a\" : { \"z\" : null , \"y\" : true } ,"
      " \"k\\\"\" : false } ");
  EXPECT_EQ(write_compact(v), R"({"b":[1.50,-0,1E3,1e400],"a":{"z":null,"y":true},"k\"":false})");
  // Sorting reaches nested objects, so "z","y" becomes "y","z", while array elements stay where
  // they are.
  EXPECT_EQ(write_compact_sorted(v),
            R"({"a":{"y":true,"z":null},"b":[1.50,-0,1E3,1e400],"k\"":false})");
  EXPECT_EQ(write_compact(Value(Array{})), "[]");
  EXPECT_EQ(write_compact(Value(Object{})), "{}");

  std::string out = "prefix:";
  write_compact(Value(Array{Value(1), Value("x")}), out);
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
}

// Keys compare as unsigned bytes: "B" (0x42) comes before "a" (0x61), "a\x01" before "ab" as 0x01
// is below 0x62, and the key starting with 0xC3 goes last. Compared as signed chars, that last key
// would come near the front.
TEST(JsonWriter, SortedOrderIsByteOrderOfKeys) {
  Object o;
  for (const char* k : {"b", "\xC3\xA9", "B", "a", "", "ab", "~", "a\x01"}) o.set(k, Value(true));
  EXPECT_EQ(write_compact_sorted(Value(o)),
            "{\"\":true,\"B\":true,\"a\":true,\"a\\u0001\":true,\"ab\":true,\"b\":true,\"~\":true,"
            "\"\xC3\xA9\":true}");
  // A key pushed twice, bypassing set(), is written once with its last value.
  Object twice;
  twice.push_back("k", Value(1));
  twice.push_back("j", Value(2));
  twice.push_back("k", Value(3));
  EXPECT_EQ(write_compact_sorted(Value(twice)), R"({"j":2,"k":3})");
}

// Empty arrays and objects stay on one line as [] and {}, and no newline follows the last brace.
TEST(JsonWriter, PrettyIndentsByTwoAndKeepsOrder) {
  const Value v = parse(R"({"z":[1,{"b":"x\n","a":[]},{}],"a":null,"e":{"k":-1.50}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x\\n\",\n"
            "      \"a\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": null,\n"
            "  \"e\": {\n"
            "    \"k\": -1.50\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"");
  EXPECT_EQ(parse(write_pretty(v)), v);
}

TEST(JsonWriter, ScalarsBuiltFromNumbers) {
  struct Case {
    Value value;
    std::string_view json;
  };
  // A double with a whole value is written without ".0", exponents carry no plus sign, and
  // negative zero keeps its sign. JSON has no infinity or NaN, so those become null.
  const Case kCases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(1e20), "1e20"},
      {Value(1e-7), "1e-7"},
      {Value(1.2345e-300), "1.2345e-300"},
      {Value(123456.0), "123456"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
  };
  for (const Case& c : kCases) EXPECT_EQ(write_compact(c.value), c.json);

  // A double's text reads back to the same double.
  std::mt19937_64 rng(7);
  // Random bit patterns reach very large, very small and negative doubles that a uniform range
  // would hardly touch.
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite values become null and have no number text to read back. They need all 11
    // exponent bits set, about one pattern in 2048.
    if (!std::isfinite(d)) continue;
    Value v(d);
    double back = Reader(v.as_number().text).read_f64();
    // Compares bytes because == would take -0.0 and 0.0 for the same value.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << v.as_number().text;
  }
}

TEST(JsonValue, ObjectsAreMapsThatKeepTheirOrder) {
  // The repeated "a" keeps its first position and takes the last value, leaving a:3, b:2.
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0], Object::Member("a", Value(3)));
  o.set("c", Value("x"));
  o.set("b", Value(false));
  EXPECT_EQ(write_compact(Value(o)), R"({"a":3,"b":false,"c":"x"})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(write_compact(Value(o)), R"({"a":3,"c":"x"})");
  EXPECT_EQ(Value(o).find("c")->as_string(), "x");
  EXPECT_EQ(Value(1).find("c"), nullptr);

  // Equality is that of maps: member order does not count, keys and values do.
  EXPECT_EQ(parse(R"({"a":1,"b":[{"x":1,"y":2}]})"), parse(R"({"b":[{"y":2,"x":1}],"a":1})"));
  EXPECT_NE(parse(R"({"a":1,"b":2})"), parse(R"({"a":1,"c":2})"));
  EXPECT_NE(parse(R"({"a":1,"b":2})"), parse(R"({"b":1,"a":2})"));
  EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})"));
  // Numbers compare by text: the same quantity written differently is another value.
  EXPECT_NE(parse("1.0"), parse("1"));
}

// Random values of every kind, with strings drawn from bytes that stress the escaper.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  // At depth 0 the pick is limited to cases 0 to 4, the scalars, which is what ends the recursion.
  // Above that, 5 gives an array and 6 an object.
  Value value(int depth) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0:
        return Value(nullptr);
      case 1:
        return Value(pick(2) == 0);
      case 2:
        return number();
      case 3:
      case 4:
        return Value(text());
      case 5: {
        Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth - 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        // Random keys can repeat, and set() then replaces the earlier value. Using push_back here
        // could leave duplicate keys in the object.
        for (int n = pick(5); n > 0; --n) o.set(text(), value(depth - 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Value number() {
    switch (pick(4)) {
      case 0:
        // A 32-bit draw less 2^31 covers -2^31 to 2^31 - 1, giving both signs.
        return Value(static_cast<std::int64_t>(rng_()) - (std::int64_t{1} << 31));
      case 1:
        return Value(static_cast<std::uint64_t>(rng_()) << 32 | rng_());
      case 2: {
        std::uint64_t bits = static_cast<std::uint64_t>(rng_()) << 32 | rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);  // non-finite bit patterns give null
      }
      default: {
        static constexpr const char* kTexts[] = {"1.50", "-0", "1E3", "1e400", "-0.0e-0", "7E+2"};
        // The bound 6 is the length of kTexts and has to change with it.
        return Value(Number{kTexts[pick(6)]});
      }
    }
  }

  // Joins zero to five fragments. The last one is a backslash followed by u0041 as plain text:
  // unless the writer doubles the backslash, it reads back as "A".
  std::string text() {
    static constexpr std::string_view kFragments[] = {"a",
                                                      "Z",
                                                      " ",
                                                      "\"",
                                                      "\\",
                                                      "/",
                                                      "\n",
                                                      "\t",
                                                      "\b",
                                                      "\f",
                                                      "\r",
                                                      std::string_view("\0", 1),
                                                      "\x1f",
                                                      "\x7f",
                                                      "\xC3\xA9",
                                                      "\xE2\x82\xAC",
                                                      "\xF0\x9F\x98\x80",
                                                      "u",
                                                      "\\u0041"};
    std::string s;
    for (int n = pick(6); n > 0; --n) s += kFragments[pick(std::size(kFragments))];
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonWriter, CompactTextReadsBackToTheSameValue) {
  RandomValues gen(20240611);
  for (int i = 0; i < 500; ++i) {
    Value v = gen.value(4);
    std::string text = write_compact(v);
    Value back = parse_bytes(text);
    ASSERT_EQ(back, v) << text;
    // Same members in the same order, so the same text again.
    ASSERT_EQ(write_compact(back), text);
    std::string sorted = write_compact_sorted(v);
    // The sorted text has another member order than v, and this still holds because equality
    // ignores order.
    ASSERT_EQ(parse(sorted), v) << sorted;
    ASSERT_EQ(write_compact_sorted(parse(sorted)), sorted);
  }
}

}  // namespace
}  // namespace fenra::base::json
