/*
 * Pins the exact bytes that a labelled JSON value adds to a running SHA-256: the label, a zero
 * byte, the compact JSON with sorted members, and another zero byte. Each expected byte string is
 * hashed separately and the two hex digests are compared, so one wrong byte shows as a mismatch.
 */
#include "fenra/federation/standing/digest_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::standing {
namespace {

using namespace std::string_literals;

// The digest of exactly `bytes`, to compare a section's contribution byte for byte.
std::string digest_of(const std::string& bytes) {
  crypto::Sha256 hasher;
  hasher.update(bytes);
  return finish_hex_digest(hasher);
}

std::string section_digest(std::string_view label, const base::json::Value& value) {
  crypto::Sha256 hasher;
  hash_digest_section(hasher, label, value);
  return finish_hex_digest(hasher);
}

TEST(DigestSection, AppendsLabelZeroCompactSortedJsonZero) {
  using base::json::Value;
  struct Case {
    const char* label;
    Value value;
    std::string bytes;
  };
  // Pushed as b, then a, so the expected a-before-b order proves the sorting.
  base::json::Object members;
  members.push_back("b", "2");
  members.push_back("a", "1");
  const Value built(members);
  Value list = base::json::parse(R"([{"z":1,"y":{"d":null,"c":true}},2.50])");
  // The s suffix keeps the zero bytes inside the literals; a plain C string would end at the first
  // one. The number 2.50 keeps its last zero.
  const Case cases[] = {
      {"key", Value(std::string("a")), "key\0\"a\"\0"s},
      {"row", Value(true), "row\0true\0"s},
      {"x", built, "x\0{\"a\":\"1\",\"b\":\"2\"}\0"s},
      {"x", list, "x\0[{\"y\":{\"c\":true,\"d\":null},\"z\":1},2.50]\0"s},
      {"s", Value(std::string("\t\x1f")), "s\0\"\\t\\u001f\"\0"s},
      {"s", Value(std::string("/\xc3\xa9\x7f")), "s\0\"/\xc3\xa9\x7f\"\0"s},
      {"s", Value(std::string("\"\\\b\f\n\r\x01")), "s\0\"\\\"\\\\\\b\\f\\n\\r\\u0001\"\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(section_digest(c.label, c.value), digest_of(c.bytes));
  }
}

// Two sections hash like their bytes joined, with nothing added between them.
TEST(DigestSection, SectionsStreamIntoOneDigest) {
  crypto::Sha256 hasher;
  hash_digest_section(hasher, "row", base::json::Value(true));
  hash_digest_section(hasher, "key", base::json::Value(std::string("a")));
  EXPECT_EQ(finish_hex_digest(hasher), digest_of("row\0true\0key\0\"a\"\0"s));
  EXPECT_EQ(digest_of("").size(), 64u);
}

}  // namespace
}  // namespace fenra::federation::standing
