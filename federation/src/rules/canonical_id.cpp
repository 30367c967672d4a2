/*
 * Checks key ids one by one and throws an invalid-argument error at the first that fails, giving
 * the reason and the quoted id. The tests run in a fixed order: empty, uppercase, white space,
 * then the form of ids that carry the `canonical:` prefix. An id without that prefix passes once
 * it clears the general tests. A prefixed id must be `canonical:sha256:` followed by 64 lowercase
 * hex digits.
 */
#include "fenra/federation/rules/canonical_id.hpp"

#include <optional>

#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

namespace {

constexpr std::string_view kCanonical = "canonical:";
constexpr std::string_view kSha256 = "sha256:";

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The next code point of UTF-8 text at `i` (advancing it); a byte that starts no well-formed
// sequence reads as itself, so a malformed text is judged byte by byte and never rejected for
// white space it does not hold.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 1;
  char32_t cp = lead;
  // Bytes 0x80 to 0xBF are continuations, 0xC0 and 0xC1 could start only overlong forms, and bytes
  // above 0xF4 would lie past U+10FFFF, so all of these keep length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  }
  if (length > 1) {
    // A sequence cut off by the end of the text falls back to one byte, which also skips the loop
    // below and so keeps it from reading past the end.
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
      // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0, then 0x3000,
      // the ideographic space.
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The loop may have shifted bits into `cp` before it met a bad byte, so the lead byte is
    // restored.
    if (length == 1) cp = lead;
  }
  i += length;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::string_view> refusal_reason(std::string_view id, bool tolerate_uppercase) {
  if (id.empty()) return "empty";
  if (!tolerate_uppercase) {
    for (const char c : id) {
      if (c >= 'A' && c <= 'Z') return "uppercase";
    }
  }
  for (std::size_t i = 0; i < id.size();) {
    if (is_white_space(next_code_point(id, i))) return "whitespace";
  }
  // Reached with a mixed-case prefix only when uppercase is tolerated, since otherwise the loop
  // above has already returned. Tolerance therefore covers the rest of an unprefixed id but never
  // the prefix itself.
  if (id.size() >= kCanonical.size() && iequals_ascii(id.substr(0, kCanonical.size()), kCanonical) &&
      !id.starts_with(kCanonical)) {
    return "canonical prefix is not lowercase";
  }
  if (!id.starts_with(kCanonical)) return std::nullopt;
  // The two prefixes take 10 + 7 characters, so ids of 16 or fewer stop here and both `substr`
  // calls below stay in range. A bare `canonical:sha256:` has 17 and fails on its empty digest
  // instead.
  if (id.size() <= kCanonical.size() + kSha256.size() - 1) return "canonical id is not sha256";
  const std::string_view family = id.substr(kCanonical.size(), kSha256.size());
  if (family == kSha256) {
    const std::string_view digest = id.substr(kCanonical.size() + kSha256.size());
    if (digest.size() != 64) return "canonical sha256 digest is not 64 lowercase hex";
    for (const char c : digest) {
      if (!is_lower_hex(c)) return "canonical sha256 digest is not 64 lowercase hex";
    }
    return std::nullopt;
  }
  if (iequals_ascii(family, kSha256)) return "canonical hash family is not lowercase";
  return "canonical id is not sha256";
}

}  // namespace

void validate_canonical_id(const std::vector<std::string>& subject_key_ids,
                           bool tolerate_uppercase) {
  for (const std::string& id : subject_key_ids) {
    if (const auto reason = refusal_reason(id, tolerate_uppercase)) {
      throw records::FederationError::invalid_argument(
          "subject_key_ids element must be a canonical lowercase key_id (VR 2.3.2.1 / VR 2.6.3 / "
          "\u00a70.6): " +
          std::string(*reason) + "; got " +
          base::quoted_debug(id, base::DebugEscapes::kUnicodeControls));
    }
  }
}

}  // namespace fenra::federation::rules
