#include "fenra/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/utf8.hpp"

namespace fenra::base {
namespace {

using E = DebugEscapes;

TEST(QuotedDebug, EscapesWhatEachFormNames) {
  struct Case {
    std::string text;
    E escapes;
    char quote;
    const char* expected;
  } cases[] = {
      {"a\"b\\c'd", E::kAsciiControls, '"', R"("a\"b\\c'd")"},
      {"a\"b\\c'd", E::kUnicodeControls, '\'', R"('a"b\\c\'d')"},
      {"\t\r\n", E::kAsciiControls, '"', R"("\t\r\n")"},
      {std::string("\0\x01\x1f\x7f", 4), E::kAsciiControls, '"', R"("\u{0}\u{1}\u{1f}\u{7f}")"},
      {std::string("\0\x01\x1f\x7f", 4), E::kUnicodeControls, '"', R"("\0\u{1}\u{1f}\u{7f}")"},
      // C1 controls are escaped only in the Unicode form; other characters stay as they are.
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", E::kAsciiControls, '"',
       "\"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9\""},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", E::kUnicodeControls, '"',
       "\"\\u{80}\\u{9f}\xC2\xA0\xC3\xA9\""},
      // A lead byte cut off at the end, or followed by something else, is copied.
      {"\xC2", E::kUnicodeControls, '"', "\"\xC2\""},
      {"\xC2\x41", E::kUnicodeControls, '"', "\"\xC2\x41\""},
      {"", E::kUnicodeControls, '\'', "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quoted_debug(c.text, c.escapes, c.quote), c.expected);
    std::string out = "x=";
    append_quoted_debug(out, c.text, c.escapes, c.quote);
    EXPECT_EQ(out, std::string("x=") + c.expected);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII, controls and DEL included", std::string("a\0b\x1f\x7f", 5),
       std::string("a\0b\x1f\x7f", 5)},
      {"two bytes at their bounds", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"three bytes at their bounds, next to the surrogates",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"four bytes at their bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // An overlong lead (C0, C1) starts nothing; E0 and F0 start nothing with a low second byte.
      {"overlong two-byte", "\xC0\xAF\xC1\xBF", std::string(R) + R + R + R},
      {"overlong three-byte", "\xE0\x80\xAFx\xE0\x9F\xBF",
       std::string(R) + R + R + "x" + R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::string(R) + R + R + R},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", std::string(R) + R + R + R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80x\xF5\x80y\xFF",
       std::string(R) + R + R + R + "x" + R + R + "y" + R},
      // A sequence cut short is one replacement however much of it there was.
      {"cut at the end after one byte", "a\xC3", std::string("a") + R},
      {"cut at the end after two bytes", "a\xE2\x82", std::string("a") + R},
      {"cut at the end after three bytes", "a\xF0\x9F\x98", std::string("a") + R},
      {"cut by the next character", "\xE2\x82z\xF0\x9F\x98\xE2\x82\xAC",
       std::string(R) + "z" + R + "\xE2\x82\xAC"},
      {"lone continuation bytes", "\x80x\xBF\xBF", std::string(R) + "x" + R + R},
      // The worked example of the Unicode standard's U+FFFD substitution practice.
      {"the standard's example", "w\xF1\x80\x80\xE1\x80\xC2x\x80y\x80\xBFz",
       std::string("w") + R + R + R + "x" + R + "y" + R + R + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    // The JSON reader's check steps through text the same way: it accepts exactly what the lossy
    // reading leaves alone.
    EXPECT_EQ(json::is_valid_utf8(c.bytes), c.bytes == c.text);
    // Read a character at a time, the text is the same: each ill-formed span is one U+FFFD.
    std::string stepped;
    for (std::size_t at = 0; at < c.bytes.size();) {
      const Utf8Char ch = utf8_char_at(c.bytes, at);
      EXPECT_EQ(ch.well_formed, ch.code_point != 0xFFFD);  // no case holds a real U+FFFD
      append_utf8(stepped, ch.code_point);
      at += ch.length;
    }
    EXPECT_EQ(stepped, c.text);
  }
}

TEST(AppendUtf8, EncodesEachLengthAtItsBounds) {
  struct Case {
    char32_t code_point;
    const char* utf8;
  } cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned long>(c.code_point));
    std::string out;
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, c.utf8);
    const Utf8Char read = utf8_char_at(std::string("x") + c.utf8 + "y", 1);
    EXPECT_EQ(read.code_point, c.code_point);
    EXPECT_EQ(read.length, out.size());
    EXPECT_TRUE(read.well_formed);
  }
  const Utf8Char replacement = utf8_char_at("\xEF\xBF\xBD", 0);
  EXPECT_EQ(replacement.code_point, 0xFFFDu);
  EXPECT_TRUE(replacement.well_formed);
}

TEST(Joined, PutsTheSeparatorBetweenEveryTwoItems) {
  struct Case {
    std::vector<std::string> items;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a, b, c"},
      // Empty items are items: the separators still show where they stood.
      {{"", "b"}, ", b"},
      {{"a", "", ""}, "a, , "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(joined(c.items, ", "), c.expected);
  }
  EXPECT_EQ(joined(std::vector<std::string>{"x", "y"}, "+"), "x+y");
}

}  // namespace
}  // namespace fenra::base
