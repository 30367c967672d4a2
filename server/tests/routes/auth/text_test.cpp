// The sign-in handlers' text rules on text from outside: Unicode white space at the ends and
// between words, whole characters, and ill-formed UTF-8, which is never white space and is one
// character per span that the lossy reading replaces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sign_in/text.hpp"

namespace fenra::server::routes::auth::text {
namespace {

TEST(AuthText, WhiteSpaceIsUnicodesAndIllFormedBytesAreNeverWhite) {
  struct Case {
    const char* what;
    std::string text;
    std::string trimmed;
    std::string first;
    bool space_or_control;
  } cases[] = {
      {"plain", "alice", "alice", "alice", false},
      {"ASCII and Unicode white at both ends",
       "\t \xE2\x80\x83"
       "al ice\xE3\x80\x80\n",
       "al ice", "al", true},
      {"no-break space inside", "al\xC2\xA0ice", "al\xC2\xA0ice", "al", true},
      {"only white", " \xE2\x80\xA8 ", "", "", true},
      {"a C1 control", "a\xC2\x85", "a", "a", true},
      {"DEL", "a\x7F", "a\x7F", "a\x7F", true},
      // An overlong form of U+0020 or U+00A0 is not a space, and a cut sequence is not white.
      {"overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", false},
      {"overlong no-break space", "\xE0\x82\xA0x", "\xE0\x82\xA0x", "\xE0\x82\xA0x", false},
      {"a cut sequence before a space", "\xE2\x80 x", "\xE2\x80 x", "\xE2\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(first_word(c.text), c.first);
    EXPECT_EQ(has_space_or_control(c.text), c.space_or_control);
  }
}

TEST(AuthText, CharactersAreWholeSequencesAndIllFormedSpans) {
  const auto chars = [](std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view c : characters(text)) out.emplace_back(c);
    return out;
  };
  EXPECT_EQ(chars(""), std::vector<std::string>{});
  EXPECT_EQ(chars("a\xC3\xA9\xF0\x9F\x98\x80"),
            (std::vector<std::string>{"a", "\xC3\xA9", "\xF0\x9F\x98\x80"}));
  // A sequence cut short is one character, however much of it came; a byte that starts nothing
  // (a stray continuation, an overlong lead) is one of its own.
  EXPECT_EQ(chars("\xF0\x9F\x98z\x80\xC0\xAF"),
            (std::vector<std::string>{"\xF0\x9F\x98", "z", "\x80", "\xC0", "\xAF"}));
}

}  // namespace
}  // namespace fenra::server::routes::auth::text
