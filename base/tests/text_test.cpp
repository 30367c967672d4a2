#include "fenra/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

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
  }
}

}  // namespace
}  // namespace fenra::base
