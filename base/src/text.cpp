/*
 * Formats text for debug output and handles UTF-8 at the byte level. The quoting functions escape
 * their input, whereas debug_struct, debug_tuple and joined insert the given strings unchanged.
 * White space is found by comparing with a table of encoded sequences, and decoding relies on
 * detail::utf8_step for the length and validity of each step. trim_unicode_white returns a view
 * into its argument, so the result lasts only as long as that text.
 */
#include "fenra/base/text.hpp"

#include "utf8_step.hpp"

namespace fenra::base {
namespace {

void append_braced_escape(std::string& out, unsigned cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  // Six hex digits are enough for the highest code point, 10ffff.
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xF;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out.push_back(kHex[digit]);
  }
  out.push_back('}');
}

}  // namespace

// Only the chosen quote character is escaped, so with a single quote as delimiter a double quote
// stays bare. Bytes from 0x80 up are copied unchecked, apart from the C1 controls in Unicode mode.
void append_quoted_debug(std::string& out, std::string_view text, DebugEscapes escapes,
                         char quote) {
  const bool unicode = escapes == DebugEscapes::kUnicodeControls;
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\0' && unicode) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      append_braced_escape(out, c);
    } else if (unicode && c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // After the lead c2 the second byte equals the code point: c2 85 is U+0085. The increment
      // consumes that byte, so the loop does not see it again.
      append_braced_escape(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

std::string quoted_debug(std::string_view text, DebugEscapes escapes, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_debug(out, text, escapes, quote);
  return out;
}

// Gives Point { x: 1, y: 2 }, or just the name when there are no fields. Values are not quoted
// here, so text has to arrive already formatted.
std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const DebugField& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += ": ";
    out += field.value;
  }
  out += " }";
  return out;
}

// Gives Pair(1, 2), or the bare name without parentheses for an empty list.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string out(name);
  if (values.size() == 0) return out;
  out.push_back('(');
  bool first = true;
  for (const std::string_view value : values) {
    if (!first) out += ", ";
    first = false;
    out += value;
  }
  out.push_back(')');
  return out;
}

namespace {

// The Unicode White_Space code points, as UTF-8 sequences.
constexpr std::string_view kUnicodeWhite[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

// Returns the byte length of one white-space character at the front, or 0. No sequence in the
// table is a prefix of another, so the table's order does not affect the result.
std::size_t leading_unicode_white(std::string_view text) noexcept {
  for (const std::string_view w : kUnicodeWhite)
    if (text.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_unicode_white(std::string_view text) noexcept {
  for (const std::string_view w : kUnicodeWhite)
    if (text.ends_with(w)) return w.size();
  return 0;
}

// Removes one character at a time from each end until the length found is 0. Text that is all
// white space is used up by the first loop.
std::string_view trim_unicode_white(std::string_view text) noexcept {
  while (const std::size_t n = leading_unicode_white(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_unicode_white(text)) text.remove_suffix(n);
  return text;
}

std::size_t utf8_scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so a two-byte and a three-byte
  // character together count as 2. Nothing is validated.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // A malformed step yields one U+FFFD for all the bytes it spans. The loop relies on a step
    // length of at least 1 to come to an end.
    const detail::Utf8Step step = detail::utf8_step(p, end);
    if (step.well_formed) {
      out.append(reinterpret_cast<const char*>(p), step.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    p += step.length;
  }
  return out;
}

// at is a byte offset, not a character index, and must be below the text's size. Malformed bytes
// give U+FFFD together with the step length, so a caller can move past them.
Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  const detail::Utf8Step step = detail::utf8_step(p, end);
  if (!step.well_formed) return {0xFFFD, step.length, false};
  if (step.length == 1) return {p[0], 1, true};
  // The lead carries 7 - length payload bits, each continuation byte six.
  char32_t cp = p[0] & (0x7F >> step.length);
  // For e2 82 ac the mask 0x7F >> 3 is 0x0F, which leaves 2; adding 02 gives 0x82, and adding 2c
  // gives 0x20AC.
  for (std::size_t k = 1; k < step.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, step.length, true};
}

std::string joined(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separators go only between items, and an empty item keeps its place: a, an empty string and
    // b joined with a comma give a,,b.
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace fenra::base
