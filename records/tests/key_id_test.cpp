#include "fenra/records/key_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "fenra/base/encoding.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

std::array<std::uint8_t, 32> vector_key() {
  const auto bytes =
      base::base64_decode(test::vector_string(test::vectors(), "ed25519_pubkey_b64"));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Expected ids come from an independent computation (Python's SHA-256, base32 and full
// lower-case mapping): ASCII, accented and CJK labels, an all-symbol and an empty label,
// U+0130 (whose full lower case is "i" + U+0307) and the Kelvin sign (lower case "k").
TEST(KeyId, MatchesTheIndependentComputation) {
  const auto key = vector_key();
  const auto& cases = test::vectors().find("key_ids")->as_array();
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    const std::string& label = test::vector_string(c, "label");
    SCOPED_TRACE("label '" + label + "'");
    EXPECT_EQ(format_key_id(label, key), test::vector_string(c, "key_id"));
  }
}

TEST(KeyId, SlugRulesAndMalformedUtf8) {
  const auto key = vector_key();
  const std::string fingerprint = format_key_id("", key).substr(3);
  ASSERT_EQ(fingerprint.size(), 10u);
  EXPECT_EQ(fingerprint.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);

  const struct {
    std::string label;
    std::string slug;
  } cases[] = {
      {"\xc3\x9cn\xc3\xaf"
       "code Node",
       "n-code-node"},
      {"***", "id"},
      {"a  -  b", "a-b"},
      {"MiXeD 42 Case", "mixed-42-case"},
      {"ab\xff"
       "cd",
       "ab-cd"},                   // a stray continuation byte is a separator
      {"x\xe2\x82", "x"},          // a truncated sequence at the end too
      {"\xce\xa3\xcf\x83", "id"},  // Greek sigma, both cases: no ASCII letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(format_key_id(c.label, key), c.slug + "-" + fingerprint);
  }
}

TEST(KeyIdMatch, OnlyTheExactFingerprintAfterTheLastHyphenMatches) {
  std::array<std::uint8_t, 32> key;
  key.fill(9);
  const std::string own = format_key_id("", key);
  ASSERT_TRUE(own.starts_with("id-"));
  const std::string print = own.substr(3);
  std::string upper = print;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::array<std::uint8_t, 32> other;
  other.fill(10);

  struct Case {
    std::string key_id;
    bool matches;
  };
  const Case cases[] = {
      {own, true},
      {"node-7-" + print, true},
      {"a-b-c-" + print, true},
      {"-" + print, true},
      {"id-" + upper, false},
      {own + "x", false},
      {own + "-", false},
      {print, false},
      {format_key_id("", other), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_id_matches_pubkey(c.key_id, key), c.matches) << c.key_id;
}

}  // namespace
}  // namespace fenra::records
