#pragma once

// The string escapes every JSON writer shares: the characters with a two-character escape and
// the six-character \uXXXX form of the rest.

#include <array>
#include <cstdint>
#include <string>

namespace fenra::base::json::detail {

// For each byte: 0 when written as it is, else the letter of its short escape, or 'u' for the
// six-character form.
constexpr std::array<char, 256> make_string_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kStringEscapes = make_string_escapes();

// The letter of the two-character escape of `cp`, or 0 when it has none.
inline char short_escape(std::uint32_t cp) {
  if (cp >= kStringEscapes.size()) return 0;
  const char e = kStringEscapes[cp];
  return e == 'u' ? 0 : e;
}

// Appends \uXXXX for one UTF-16 code unit, in lower-case hexadecimal.
inline void append_u_escape(std::string& out, std::uint32_t unit) {
  constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\',
                       'u',
                       kHex[(unit >> 12) & 0xF],
                       kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace fenra::base::json::detail
