/*
 * Checks the canonical JSON writer end to end: JSON text is parsed, written back in RFC 8785 form
 * and compared byte for byte with a fixed string. Tables cover member order, escaping and number
 * layout, and one test covers the refusal of numbers that a double cannot hold. The last two tests
 * leave JSON behind and pin the message texts, kinds and source links of two error types.
 */
#include "fenra/verify/canonical_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::verify {
namespace {

using base::json::parse;

// Runs the reader first, so each expectation also depends on how escapes are decoded and how
// decimal text is rounded to a double.
std::string canonical(std::string_view json_text) { return jcs_canonicalize(parse(json_text)); }

// RFC 8785 section 3.2.4: the published input and its canonical output.
TEST(JcsCanonicalize, PublishedExampleOfSection324) {
  const std::string input = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(canonical(input),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// RFC 8785 section 3.2.3: member names ordered by UTF-16 code units, so the emoji (a surrogate
// pair, D83D DE00) comes before U+FB33 although its UTF-8 bytes are larger.
TEST(JcsCanonicalize, PublishedSortingExampleOfSection323) {
  const std::string input = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  EXPECT_EQ(canonical(input),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

// RFC 8785 appendix B: IEEE 754 bit patterns and the text each must be written as. The input
// is the double's 17-significant-digit text, not the expected text, so the shortest-digit
// search and the ECMAScript layout are both exercised.
TEST(JcsCanonicalize, PublishedNumberTableOfAppendixB) {
  struct Case {
    std::uint64_t bits;
    const char* text;
  };
  // Neighbouring bit patterns sit on both sides of the layout limits: 0x444b1ae4d6e2ef4f is still
  // written in full and the next double becomes 1e+21, while 0x3eb0c6f7a0b5ed8d is 0.000001 and
  // the one below it takes an exponent.
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    char input[40];
    // Seventeen significant digits are enough to read back the same double. For 0x44b52d02c7e14af6
    // this prints 9.9999999999999992e+22, and the writer must shorten it to 1e+23.
    std::snprintf(input, sizeof input, "%.17g", std::bit_cast<double>(c.bits));
    EXPECT_EQ(canonical(input), c.text) << std::hex << c.bits << " read from " << input;
    // The expected text is itself canonical.
    EXPECT_EQ(canonical(c.text), c.text);
  }
}

TEST(JcsCanonicalize, LayoutOfValues) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Some rows change value while being read: 9007199254740993 is 2^53 + 1, which no double holds,
  // so it rounds to the even neighbour 9007199254740992, and 1e-400 underflows to 0. U+007F is
  // written raw, since it lies above the control range that JSON escapes.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1}})"},
      {R"([3, {"z":[{"y":1,"x":2}]}, "s"])", R"([3,{"z":[{"x":2,"y":1}]},"s"])"},
      {"1.0", "1"},
      {"-0", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"123.456e2", "12345.6"},
      {"9007199254740993", "9007199254740992"},
      {"1e-400", "0"},
      {R"("\u001F/é")", "\"\\u001f/\xC3\xA9\""},
      {R"("\b\t\n\f\r\u0000\u007f")", "\"\\b\\t\\n\\f\\r\\u0000\x7F\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {"[null,true,false]", "[null,true,false]"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(c.input), c.output) << c.input;
}

TEST(JcsCanonicalize, NumberBeyondTheDoubleRangeIsAnIntegrityError) {
  // Overflow must be refused at the top level and also inside nested values, with either sign,
  // because infinity has no JSON form.
  for (const char* input : {"1e400", R"({"a":[1,-1e309]})"}) {
    try {
      canonical(input);
      FAIL() << input << " was canonicalized";
    } catch (const VerifyCoreError& e) {
      EXPECT_EQ(e.kind(), VerifyCoreError::Kind::IntegrityError);
      EXPECT_EQ(e.detail(), "JCS canonicalization failed: invalid float value");
      EXPECT_STREQ(e.what(),
                   "Integrity check error: JCS canonicalization failed: invalid float value");
      EXPECT_EQ(e.source(), nullptr);
    }
  }
}

TEST(VerifyCoreError, WrappedErrorsKeepTheirSourceAndText) {
  // The variable may share its name with the namespace: a name in front of :: is looked up among
  // namespaces and types only, so keyring:: still finds the namespace.
  const VerifyCoreError keyring =
      VerifyCoreError::keyring(keyring::KeyringError::key_not_found("k"));
  EXPECT_EQ(keyring.kind(), VerifyCoreError::Kind::KeyringError);
  EXPECT_STREQ(keyring.what(), "Keyring error: Key not found: k");
  ASSERT_NE(keyring.source(), nullptr);
  EXPECT_STREQ(keyring.source()->what(), "Key not found: k");

  const VerifyCoreError crypto =
      VerifyCoreError::crypto(crypto::CryptoError::verification_failed());
  EXPECT_EQ(crypto.kind(), VerifyCoreError::Kind::CryptoError);
  // The expected text is built from the source's own message, so this pins the prefix and not the
  // wording of the crypto error.
  EXPECT_EQ(std::string(crypto.what()), "Crypto error: " + std::string(crypto.source()->what()));
}

TEST(SignedShapeError, Texts) {
  EXPECT_STREQ(
      SignedShapeError::suppressed_cohort_scope("self").what(),
      "suppressed cohort_scope \"self\" MUST NOT appear in a signed \u00a7Q shape (VR 5.2)");
  EXPECT_STREQ(SignedShapeError::not_sorted_deduplicated("corpus_ids").what(),
               "corpus_ids is not lexicographically sorted + deduplicated (PIN-NORMATIVE)");
  // The first number is 2^64 - 1, so a signed or narrower conversion on the way to the message
  // would show. The quote inside the scope name must come out escaped.
  const SignedShapeError budget =
      SignedShapeError::pin_reserve_exceeds_budget(18446744073709551615u, 10, "fam\"ily");
  EXPECT_EQ(budget.kind(), SignedShapeError::Kind::PinReserveExceedsBudget);
  EXPECT_STREQ(budget.what(),
               "pin_reserve_bytes (18446744073709551615) exceeds budget_bytes (10) for scope "
               "\"fam\\\"ily\"");
}

}  // namespace
}  // namespace fenra::verify
