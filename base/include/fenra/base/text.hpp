#pragma once

// Text forms that several libraries render the same way: the quoted form of a text in
// error and log messages, the debug form of an error variant, Unicode white space at the ends of
// a UTF-8 text, UTF-8 encoding, and bytes read as UTF-8 text whatever they hold.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace fenra::base {

// Which characters a quoted text writes as escapes, besides its quote and the backslash (always
// written as \<quote> and \\). Tab, carriage return and line feed are always \t, \r and \n; the
// other escaped characters are \u{hex}, lower-case hexadecimal without leading zeros.
enum class DebugEscapes {
  // The ASCII controls: U+0000..U+001F and DEL (NUL as \u{0}). Every other byte is copied.
  kAsciiControls,
  // Every Unicode control (U+0000..U+001F, DEL, U+0080..U+009F), NUL as \0. C1 controls are
  // recognised in their UTF-8 form (C2 80..C2 9F); every other byte is copied.
  kUnicodeControls,
};

// Appends `text` between two `quote` characters, escaped as `escapes` says.
void append_quoted_debug(std::string& out, std::string_view text, DebugEscapes escapes,
                         char quote = '"');
std::string quoted_debug(std::string_view text, DebugEscapes escapes, char quote = '"');

// One named field of a debug form, its value already rendered (quoted when it is a text).
struct DebugField {
  std::string_view name;
  std::string_view value;
};

// The debug form of a variant with named fields, `Name { a: x, b: y }`, or `Name` alone when it
// has none.
std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields);
// The debug form of a variant with unnamed values, `Name(x, y)`, or `Name` alone when it has none.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values);

// The Unicode White_Space characters in their UTF-8 forms: the byte length of the one `text`
// begins (ends) with, or 0 when it begins (ends) with none.
std::size_t leading_unicode_white(std::string_view text) noexcept;
std::size_t trailing_unicode_white(std::string_view text) noexcept;
// `text` without the Unicode White_Space characters at either end (a view into `text`).
std::string_view trim_unicode_white(std::string_view text) noexcept;
// How many Unicode scalar values well-formed UTF-8 `text` holds (its bytes that do not continue
// a sequence).
std::size_t utf8_scalar_count(std::string_view text) noexcept;

// `bytes` as text: each well-formed UTF-8 sequence copied, each ill-formed one (overlong form,
// surrogate, above U+10FFFF, cut short, stray continuation byte) replaced with one U+FFFD per
// maximal subpart, as the Unicode standard and WHATWG Encoding read it. For texts from outside
// that are shown, logged or compared, never for bytes that must survive as they are.
std::string utf8_lossy(std::string_view bytes);

// One character of `text` read as UTF-8 at byte `at` (`at < text.size()`): its code point and
// its length in bytes. An ill-formed sequence reads as U+FFFD over its maximal subpart, the
// span that utf8_lossy replaces with one U+FFFD; `well_formed` tells it from a real U+FFFD.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // at least 1
  bool well_formed;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept;

// `items` with `separator` between each two: every item counts, an empty one too.
std::string joined(std::span<const std::string> items, std::string_view separator);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<unsigned long>(code_point);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace fenra::base
