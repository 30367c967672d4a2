/*
 * Splits UTF-8 text into characters and finds white space in it, for trimming, taking the first
 * word and rejecting unwanted characters. Every function walks the string through decode, which
 * always advances by at least one byte, so the loops end on malformed input too. The returned
 * views point into the caller's buffer and must not outlive it.
 */
#include "auth/text.hpp"

namespace fenra::server::auth::text {

namespace {

// One character at `at`: its code point and its byte length; a byte that does not start a
// well-formed sequence is one character of its own.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) noexcept {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  char32_t c = 0;
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text counts as one stray byte, which keeps the
  // continuation loop within bounds.
  if (at + n > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto k = static_cast<unsigned char>(s[at + i]);
    if ((k & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    c = (c << 6) | (k & 0x3F);
  }
  return {c, n};
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One forward pass remembers the start of the first visible character and the end of the last. For
// " a b " that is 1 and 4, which gives "a b"; text of white space alone gives an empty view.
std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < s.size();) {
    const auto [c, n] = decode(s, at);
    if (!is_white_space(c)) {
      if (!seen) begin = at;
      seen = true;
      end = at + n;
    }
    at += n;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = decode(s, at).second;
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

// Leading white space is skipped first; if nothing follows it, both positions equal the size and
// the result is empty.
std::string_view first_word(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const auto [c, n] = decode(s, at);
    if (!is_white_space(c)) break;
    at += n;
  }
  std::size_t end = at;
  while (end < s.size()) {
    const auto [c, n] = decode(s, end);
    if (is_white_space(c)) break;
    end += n;
  }
  return s.substr(at, end - at);
}

bool has_space_or_control(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto [c, n] = decode(s, at);
    if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    at += n;
  }
  return false;
}

}  // namespace fenra::server::auth::text
