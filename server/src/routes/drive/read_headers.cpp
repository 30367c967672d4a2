/*
 * Turns the raw request and file facts of a download into header values, and a range header into a
 * verdict. Text that came from a file row or a client is checked or re-encoded before it reaches a
 * header, and a fallback value stands in when it cannot be used. The range parser answers one of
 * three ways: ignore the header, refuse it as outside the file, or serve an inclusive pair of
 * offsets. Its syntax checks come before the comparison with the file size, so a malformed range
 * is ignored even when the file is empty.
 */
#include "routes/drive/read_headers.hpp"

#include <charconv>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::server::routes::drive {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with one optional leading '+'; none when empty, malformed or over 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // std::from_chars takes no leading '+', so it is dropped here; a second one fails the digit
  // check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, a byte above 0x7f would be negative; the cast lets the range test
    // reject it as a high byte.
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

std::string content_disposition_value(const std::optional<std::string>& filename) {
  if (!filename || trim(*filename).empty()) return "attachment";
  std::string ascii;
  // One '_' per character, not per byte: continuation bytes of a UTF-8 sequence add nothing.
  for (const char c : *filename) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;
    // Leaves out the double quote and the backslash, the two characters that would need escaping
    // inside the quoted filename.
    const bool keep = u == ' ' || u == '!' || (u >= '#' && u <= '[') || (u >= ']' && u <= '~');
    ascii.push_back(keep ? c : '_');
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : *filename) {
    const auto u = static_cast<unsigned char>(c);
    // Works on bytes, unlike the ASCII form: "é.txt" gives "_.txt" there and "%C3%A9.txt" here.
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                       (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
    if (plain) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[u >> 4]);
      encoded.push_back(kHex[u & 15]);
    }
  }
  std::string value = "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
  return is_valid_header_value(value) ? value : "attachment";
}

std::string download_content_type(const std::optional<std::string>& media_type) {
  if (media_type && is_valid_header_value(*media_type)) return *media_type;
  return "application/octet-stream";
}

std::string repr_digest_value(std::string_view bytes) {
  const auto digest = crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return "sha-256=:" + base::base64_encode(digest) + ":";
}

RangeVerdict parse_byte_range(std::string_view value, std::uint64_t size) {
  value = trim(value);
  if (!value.starts_with("bytes=")) return RangeIgnored{};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeIgnored{};
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeIgnored{};
  const std::string_view first_text = trim(value.substr(0, dash));
  const std::string_view last_text = trim(value.substr(dash + 1));
  if (first_text.empty()) {
    // The last n bytes.
    if (last_text.empty()) return RangeIgnored{};
    const auto n = decimal(last_text);
    if (!n) return RangeIgnored{};
    // Must precede the subtraction below, where size - 1 would wrap for an empty file.
    if (*n == 0 || size == 0) return RangeUnsatisfiable{};
    // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole file, 0 to
    // 999.
    return ByteRange{*n >= size ? 0 : size - *n, size - 1};
  }
  const auto first = decimal(first_text);
  if (!first) return RangeIgnored{};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = decimal(last_text);
    if (!given) return RangeIgnored{};
    // Tested before the size, so "bytes=9-5" is ignored on a 3-byte file, not refused.
    if (*given < *first) return RangeIgnored{};
    // A last offset past the end is clamped: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    if (*first < size) last = std::min(*given, size - 1);
  }
  // Also catches every first offset on an empty file, so the placeholder last of 0 is never
  // returned.
  if (*first >= size) return RangeUnsatisfiable{};
  return ByteRange{*first, last};
}

http::Response range_not_satisfiable(std::uint64_t size) {
  http::Response response =
      drive_refusal(416, "drive.range_not_satisfiable",
                    "the requested range is outside this " + std::to_string(size) +
                        "-byte file")
          .response();
  response.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
  return response;
}

}  // namespace fenra::server::routes::drive
