#include "fenra/base/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "fenra/base/base64_into.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fenra::base {
namespace {

constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Reverse tables: symbol value for each byte, kNotSymbol for every byte outside the alphabet.
constexpr std::uint8_t kNotSymbol = 0xff;
using ReverseTable = std::array<std::uint8_t, 256>;

constexpr ReverseTable make_reverse(std::string_view alphabet) {
  ReverseTable table{};
  table.fill(kNotSymbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr ReverseTable kBase64StandardReverse = make_reverse(kBase64Standard);
constexpr ReverseTable kBase64UrlSafeReverse = make_reverse(kBase64UrlSafe);
constexpr ReverseTable kBase32Reverse = make_reverse(kBase32);

constexpr ReverseTable make_hex_reverse() {
  ReverseTable table = make_reverse(kHexDigits);
  for (char c = 'A'; c <= 'F'; ++c) table[static_cast<std::uint8_t>(c)] = 10 + (c - 'A');
  return table;
}
constexpr ReverseTable kHexReverse = make_hex_reverse();

// How an offending byte appears in base64/base32 messages: printable ASCII in quotes, anything
// else as a hex byte, so that whitespace and control bytes are visible.
std::string show_byte(unsigned char c) {
  if (c > 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

// The hexadecimal decoder's message form: the byte read as a Latin-1 character, quoted with
// single quotes and escaped the way a character literal is.
std::string quote_hex_char(unsigned char c) {
  switch (c) {
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string out = "'";
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  out += '\'';
  return out;
}

[[noreturn]] void fail_character(std::string_view form, std::string_view text, std::size_t pos) {
  throw EncodingError(EncodingError::Kind::InvalidCharacter,
                      fmt::format("invalid {} character {} at position {}", form,
                                  show_byte(static_cast<unsigned char>(text[pos])), pos),
                      pos);
}

[[noreturn]] void fail_padding(std::string_view form, std::size_t pos) {
  throw EncodingError(EncodingError::Kind::InvalidPadding,
                      fmt::format("invalid {} padding at position {}", form, pos), pos);
}

[[noreturn]] void fail_last_symbol(std::string_view form, std::string_view text, std::size_t pos) {
  throw EncodingError(
      EncodingError::Kind::InvalidLastSymbol,
      fmt::format("invalid last {} symbol {} at position {}: its unused bits are not zero", form,
                  show_byte(static_cast<unsigned char>(text[pos])), pos),
      pos);
}

// Checks every byte of `text` before decoding: bytes before `data_end` must be symbols, bytes
// from `data_end` on are the padding the caller has already counted. The first fault, in text
// order, is reported.
void check_symbols(std::string_view form, std::string_view text, std::size_t data_end,
                   const ReverseTable& reverse) {
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (reverse[c] != kNotSymbol) continue;
    if (c == '=') fail_padding(form, i);
    fail_character(form, text, i);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define FENRA_BASE64_AVX2 1

// Encodes `groups` whole 3-byte groups, 24 bytes (eight groups) per step, and answers how many
// it encoded: a multiple of eight that leaves at least two groups over, because each step loads
// 16 bytes at 12 bytes in (4 bytes past the 24 it encodes). The value to symbol step adds, per
// byte, the offset of the symbol's range (A-Z, a-z, 0-9, then the two alphabet symbols) found by
// a 16-entry table lookup; `symbol62` and `symbol63` are the alphabet's last two.
__attribute__((target("avx2"))) std::size_t base64_groups_avx2(const std::uint8_t* in,
                                                               std::size_t groups, char* out,
                                                               char symbol62, char symbol63) {
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_a = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mul_a = _mm256_set1_epi32(0x04000040);
  const __m256i mask_b = _mm256_set1_epi32(0x003f03f0);
  const __m256i mul_b = _mm256_set1_epi32(0x01000010);
  const auto off62 = static_cast<char>(symbol62 - 62);
  const auto off63 = static_cast<char>(symbol63 - 63);
  const __m256i offsets = _mm256_setr_epi8(
      65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0,  //
      65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_five = _mm256_set1_epi8(25);
  std::size_t done = 0;
  for (; done + 10 <= groups; done += 8, in += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i bytes =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), gather);
    // Each 32-bit lane holds one group as bytes b1 b0 b2 b1; the two multiplies move its four
    // 6-bit values into the low bits of four bytes.
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(bytes, mask_a), mul_a);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(bytes, mask_b), mul_b);
    const __m256i values = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(values, fifty_one);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, twenty_five));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return done;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::size_t base64_encoded_size(std::size_t size, Base64Padding padding) {
  const std::size_t rest = size % 3;
  return 4 * (size / 3) + (rest == 0 ? 0 : padding == Base64Padding::kPadded ? 4 : rest + 1);
}

// Group g is read from bytes 3g.. and written to chars 4g..; the AVX2 steps write 32 chars for
// 24 bytes read and load 4 bytes past those, so a source that starts a third of its size plus
// 32 bytes after the text stays ahead of every write.
std::size_t base64_in_place_lead(std::size_t size) { return size / 3 + 32; }

void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out,
                        Base64Alphabet alphabet, Base64Padding padding) {
  if (out.size() != base64_encoded_size(bytes.size(), padding)) {
    throw EncodingError(EncodingError::Kind::InvalidLength,
                        fmt::format("base64_encode_into: {} chars for the text of {} bytes",
                                    out.size(), bytes.size()),
                        out.size());
  }
  const std::string_view table =
      alphabet == Base64Alphabet::kStandard ? kBase64Standard : kBase64UrlSafe;
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::uint8_t* p = bytes.data();
  // Whole groups straight into the sized text: this runs over every blob a door hands back, so
  // a CPU with AVX2 encodes most of them eight at a time, and the rest go one by one.
  char* o = out.data();
  std::size_t g = 0;
#ifdef FENRA_BASE64_AVX2
  if (full >= 10 && cpu_has_avx2()) {
    g = base64_groups_avx2(p, full, o, table[62], table[63]);
    p += 3 * g;
    o += 4 * g;
  }
#endif
  for (; g < full; ++g, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = table[v >> 18];
    o[1] = table[(v >> 12) & 0x3f];
    o[2] = table[(v >> 6) & 0x3f];
    o[3] = table[v & 0x3f];
  }
  if (rest != 0) {
    const std::uint32_t v =
        (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    *o++ = table[v >> 18];
    *o++ = table[(v >> 12) & 0x3f];
    if (rest == 2) *o++ = table[(v >> 6) & 0x3f];
    if (padding == Base64Padding::kPadded) {
      for (std::size_t i = rest; i < 3; ++i) *o++ = '=';
    }
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  std::string out(base64_encoded_size(bytes.size(), padding), '\0');
  base64_encode_into(bytes, out, alphabet, padding);
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  constexpr std::string_view kForm = "base64";
  const ReverseTable& reverse =
      alphabet == Base64Alphabet::kStandard ? kBase64StandardReverse : kBase64UrlSafeReverse;
  const std::size_t n = text.size();

  std::size_t data_len = n;
  if (padding == Base64Padding::kPadded) {
    if (n % 4 != 0) {
      throw EncodingError(EncodingError::Kind::InvalidLength,
                          fmt::format("invalid base64 length {}: not a multiple of 4", n), n);
    }
    if (n > 0 && text[n - 1] == '=') data_len = text[n - 2] == '=' ? n - 2 : n - 1;
  } else if (n % 4 == 1) {
    throw EncodingError(EncodingError::Kind::InvalidLength,
                        fmt::format("invalid base64 length {}: one character left over", n), n);
  }
  const std::size_t full = data_len / 4;
  const std::size_t rest = data_len % 4;  // 0, 2 or 3: a padded text never leaves 1
  std::vector<std::uint8_t> out(3 * full + (rest == 0 ? 0 : rest - 1));
  // One pass: every symbol value is below 64, so a byte outside the alphabet shows as a high bit
  // in the OR of a group's values. Only then is the text walked again, by check_symbols, to name
  // the first fault in text order.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const std::uint32_t a = reverse[in[0]], b = reverse[in[1]], c = reverse[in[2]],
                        d = reverse[in[3]];
    if (((a | b | c | d) & 0xc0) != 0) check_symbols(kForm, text, data_len, reverse);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    const std::uint32_t a = reverse[in[0]], b = reverse[in[1]],
                        c = rest == 3 ? reverse[in[2]] : 0;
    if (((a | b | c) & 0xc0) != 0) check_symbols(kForm, text, data_len, reverse);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // The bits below the last whole byte must be zero, or two texts would decode alike.
    const std::uint32_t unused = rest == 2 ? 0xffff : 0xff;
    if ((v & unused) != 0) fail_last_symbol(kForm, text, 4 * full + rest - 1);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  // Symbols used by a last group of 1..4 bytes; the rest of its eight characters is '='.
  static constexpr std::array<std::size_t, 5> kSymbolsForTail = {0, 2, 4, 5, 7};
  const std::size_t full = bytes.size() / 5;
  const std::size_t rest = bytes.size() % 5;
  std::string out;
  out.reserve(8 * (full + (rest != 0)));
  const std::uint8_t* p = bytes.data();
  auto put_group = [&](std::uint64_t v, std::size_t symbols) {
    for (std::size_t k = 0; k < symbols; ++k) out += kBase32[(v >> (35 - 5 * k)) & 0x1f];
  };
  for (std::size_t g = 0; g < full; ++g, p += 5) {
    std::uint64_t v = 0;
    for (int k = 0; k < 5; ++k) v = (v << 8) | p[k];
    put_group(v, 8);
  }
  if (rest != 0) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) v = (v << 8) | (k < rest ? p[k] : 0);
    put_group(v, kSymbolsForTail[rest]);
    out.append(8 - kSymbolsForTail[rest], '=');
  }
  return out;
}

std::vector<std::uint8_t> base32_decode(std::string_view text) {
  constexpr std::string_view kForm = "base32";
  const std::size_t n = text.size();
  if (n % 8 != 0) {
    throw EncodingError(EncodingError::Kind::InvalidLength,
                        fmt::format("invalid base32 length {}: not a multiple of 8", n), n);
  }
  std::size_t pad = 0;
  while (pad < n && pad < 8 && text[n - 1 - pad] == '=') ++pad;
  const std::size_t data_len = n - pad;
  check_symbols(kForm, text, data_len, kBase32Reverse);
  // Only 1, 3, 4 or 6 '=' can end a group (4, 3, 2 or 1 bytes in it).
  if (pad == 2 || pad == 5 || pad >= 7) fail_padding(kForm, data_len);

  const std::size_t full = data_len / 8;
  const std::size_t rest = data_len % 8;  // 0, 2, 4, 5 or 7
  std::vector<std::uint8_t> out;
  out.reserve(5 * full + 4);
  const auto sym = [&](std::size_t i) -> std::uint64_t {
    return kBase32Reverse[static_cast<unsigned char>(text[i])];
  };
  for (std::size_t g = 0; g < full; ++g) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 5) | sym(8 * g + k);
    for (int k = 4; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  if (rest != 0) {
    const std::size_t start = 8 * full;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 5) | (k < rest ? sym(start + k) : 0);
    const std::size_t tail_bytes = rest * 5 / 8;
    // Everything below the tail's whole bytes must be zero.
    const std::uint64_t unused = (std::uint64_t{1} << (40 - 8 * tail_bytes)) - 1;
    if ((v & unused) != 0) fail_last_symbol(kForm, text, start + rest - 1);
    for (std::size_t k = 0; k < tail_bytes; ++k) {
      out.push_back(static_cast<std::uint8_t>(v >> (32 - 8 * k)));
    }
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  char* q = out.data();
  for (const std::uint8_t b : bytes) {
    *q++ = kHexDigits[b >> 4];
    *q++ = kHexDigits[b & 0x0f];
  }
  return out;
}

std::vector<std::uint8_t> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    throw EncodingError(EncodingError::Kind::OddLength, "Odd number of digits", text.size());
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t hi = kHexReverse[static_cast<unsigned char>(text[i])];
    const std::uint8_t lo = kHexReverse[static_cast<unsigned char>(text[i + 1])];
    if (hi == kNotSymbol || lo == kNotSymbol) {
      const std::size_t pos = hi == kNotSymbol ? i : i + 1;
      throw EncodingError(EncodingError::Kind::InvalidCharacter,
                          fmt::format("Invalid character {} at position {}",
                                      quote_hex_char(static_cast<unsigned char>(text[pos])), pos),
                          pos);
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace fenra::base
