#pragma once

// The string escapes every JSON writer shares: the characters with a two-character escape and
// the six-character \uXXXX form of the rest.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// The end of the run of bytes from `pos` that every writer copies as they are: printable ASCII
// (0x20 to 0x7E) other than '"' and '\\'. Eight bytes are tested at a time, then byte by byte
// up to the first other byte; the caller's own rules take over from there.
inline std::size_t plain_ascii_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit for some byte of `v` that is below `n` (exact for "some byte", n <= 128).
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
  const char* data = text.data();
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, data + pos, 8);
    const std::uint64_t special = (word & kHighs) | below(word, 0x20) |
                                  below(word ^ (kOnes * '"'), 1) |
                                  below(word ^ (kOnes * '\\'), 1) | below(word ^ (kOnes * 0x7F), 1);
    if (special != 0) break;
    pos += 8;
  }
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(data[pos]);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') break;
    ++pos;
  }
  return pos;
}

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
