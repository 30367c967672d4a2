/*
 * These tests pin down which strings the path checks refuse and the exact wording of each refusal.
 * A value goes through a helper that turns a thrown error into an optional, so the tables can
 * compare kind, argument name and message, and accepted values come back empty. A last table
 * covers the escaping that lets refused bytes appear in a message as readable text.
 */
#include "fenra/base/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fenra::base {
namespace {

using Kind = PathRuleError::Kind;

// The error is copied out of the handler, so it can be inspected after the catch ends, and an
// empty optional means the check accepted the value. An exception of another type is not caught
// here and fails the test.
std::optional<PathRuleError> refusal(void (*check)(std::string_view, std::string_view),
                                     std::string_view argument, std::string_view value) {
  try {
    check(argument, value);
  } catch (const PathRuleError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(CheckPathComponent, RefusesWhatCannotBeOneNameInADirectory) {
  // Strings with an embedded NUL are built with an explicit length, since a plain literal would
  // stop at the NUL and test a shorter value.
  const struct {
    std::string value;
    Kind kind;
    const char* text;
  } cases[] = {
      {"", Kind::Empty, "alias must not be empty"},
      {".", Kind::DotName, R"(alias must not be "." or "..")"},
      {"..", Kind::DotName, R"(alias must not be "." or "..")"},
      {"../evil", Kind::Separator,
       R"(alias must not hold a path separator ('/' or '\'): "../evil")"},
      {"/abs", Kind::Separator, R"(alias must not hold a path separator ('/' or '\'): "/abs")"},
      {"a\\b", Kind::Separator, R"(alias must not hold a path separator ('/' or '\'): "a\\b")"},
      {std::string("ali\0ce", 6), Kind::Nul, R"(alias must not hold a NUL byte: "ali\x00ce")"},
      // A NUL is named first, whatever else the value holds.
      {std::string("a/\0\n", 4), Kind::Nul, R"(alias must not hold a NUL byte: "a/\x00\x0a")"},
      {"line\nbreak", Kind::Control, R"(alias must not hold a control character: "line\x0abreak")"},
      {"tab\there", Kind::Control, R"(alias must not hold a control character: "tab\x09here")"},
      {"del\x7f", Kind::Control, R"(alias must not hold a control character: "del\x7f")"},
      {"next\xc2\x85line", Kind::Control,
       R"(alias must not hold a control character: "next\xc2\x85line")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = refusal(&check_path_component, "alias", c.value);
    // A fatal assertion, because the next lines dereference the optional.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(e->argument(), "alias");
    EXPECT_STREQ(e->what(), c.text);
  }
}

TEST(CheckPathComponent, AcceptsOrdinaryNamesWithDotsAndUnicode) {
  // Two dots are refused as a whole name but allowed inside one, and "..." is an ordinary name.
  // U+00A0 sits just past the C1 controls, and the bytes ff fe show that a name need not be valid
  // UTF-8.
  for (const std::string value :
       {"node", "a..b", ".hidden", "...", "node-1.backup", "caf\xc3\xa9", "\xc2\xa0", "\xff\xfe"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(refusal(&check_path_component, "user_id", value).has_value());
  }
}

TEST(CheckPath, RefusesOnlyANulByte) {
  for (const std::string value : {"", ".", "../keys", "/var/lib/fenra", "dir\nwith\tcontrols"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(refusal(&check_path, "key_dir", value).has_value());
  }
  // The length 17 is 9 bytes of "/tmp/keys", the NUL, and 7 bytes of "/../etc", so the part after
  // the NUL must show up in the message.
  const auto e = refusal(&check_path, "key_dir", std::string("/tmp/keys\0/../etc", 17));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), Kind::Nul);
  EXPECT_STREQ(e->what(), R"(key_dir must not hold a NUL byte: "/tmp/keys\x00/../etc")");
}

// Well-formed characters stay as they are, while controls and each byte of an ill-formed sequence
// become \xNN. Quotes and backslashes get a backslash, so a quoted value's end stays unambiguous.
TEST(EscapePathText, KeepsTheTextValidUtf8AndEveryByteVisible) {
  const struct {
    std::string value;
    const char* shown;
  } cases[] = {
      {"plain", "plain"},
      {"q\"b\\", R"(q\"b\\)"},
      {std::string("\0\x1f\x7f", 3), R"(\x00\x1f\x7f)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      // Stray continuation, truncated sequence, overlong form, surrogate, beyond U+10FFFF.
      {"\x80", R"(\x80)"},
      {"a\xe2\x82", R"(a\xe2\x82)"},
      {"\xc0\xaf", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escape_path_text(c.value), c.shown);
  }
}

}  // namespace
}  // namespace fenra::base
