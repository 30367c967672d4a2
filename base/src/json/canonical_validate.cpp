// The opt-in validator of the canonical rules: timestamps in the one fixed shape, lower-case hex
// of whole bytes, and `signed_at` not too far in the future. Canonicalization never calls it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"

namespace fenra::base::json {
namespace {

constexpr std::size_t kPreviewChars = 128;

// `c` as a character literal: the byte read as the code point of the same value, between single
// quotes, with the quote, the backslash and control characters escaped.
std::string char_literal(unsigned char c) {
  std::string utf8;
  append_utf8(utf8, c);
  return quoted_debug(utf8, DebugEscapes::kUnicodeControls, '\'');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view t, std::size_t at) {
  return (t[at] - '0') * 10 + (t[at + 1] - '0');
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 date-time within the shape already fixed by the caller (24 bytes, '.' at 19, three
// digits, 'Z'): digits and separators where the grammar puts them ('T' may be lower case, as
// the grammar's literals are case-insensitive) and calendar values that exist. A leap second
// (:60) is refused: no instant carries it, and the canonical text must name exactly one.
bool is_rfc3339_in_shape(std::string_view t) {
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(t[i])) return false;
  }
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':') {
    return false;
  }
  const int year = two_digits(t, 0) * 100 + two_digits(t, 2);
  const int month = two_digits(t, 5);
  const int day = two_digits(t, 8);
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month_days = kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
  return day <= month_days && two_digits(t, 11) <= 23 && two_digits(t, 14) <= 59 &&
         two_digits(t, 17) <= 59;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool looks_like_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void check_string_entry(std::string_view key, std::string_view text, Instant now) {
  constexpr std::string_view kDatetimeKeys[] = {"asserted_at", "effective_at", "scrub_timestamp",
                                                "valid_to",    "valid_from",   "revoked_at"};
  if (std::find(std::begin(kDatetimeKeys), std::end(kDatetimeKeys), key) !=
      std::end(kDatetimeKeys)) {
    validate_canonical_datetime(text);
  } else if (key == "signed_at") {
    validate_canonical_datetime(text);
    check_signed_at_not_future(text, now, kSignedAtMaxAheadSeconds);
  } else if (ends_with(key, "_at")) {
    validate_canonical_datetime(text);
  } else if (ends_with(key, "_hex") || key.find("hash") != std::string_view::npos) {
    validate_hex(text);
  } else if (key.find("signature") != std::string_view::npos && looks_like_hex(text)) {
    // A base64 signature is left alone; one that reads as hex must be canonical hex.
    validate_hex(text);
  }
}

void walk(const Value& value, Instant now) {
  if (value.is_array()) {
    for (const Value& element : value.as_array()) walk(element, now);
  } else if (value.is_object()) {
    // Entries in byte order of their keys, so the first refusal does not depend on the order the
    // members were read or built in.
    std::vector<const Object::Member*> members;
    members.reserve(value.as_object().size());
    for (const auto& member : value.as_object()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const Object::Member* m : members) {
      if (m->second.is_string()) {
        check_string_entry(m->first, m->second.as_string(), now);
      } else {
        walk(m->second, now);
      }
    }
  }
}

}  // namespace

CanonicalFormError::CanonicalFormError(Kind kind, std::string value, std::string reason,
                                       std::int64_t secs, std::string message)
    : Error(std::move(message)),
      kind_(kind),
      value_(std::move(value)),
      reason_(std::move(reason)),
      secs_ahead_(secs) {}

CanonicalFormError CanonicalFormError::invalid_datetime(std::string value, std::string reason) {
  std::string message = "MRG §0.5 invalid datetime: " + value + " — " + reason;
  return CanonicalFormError(Kind::InvalidDatetime, std::move(value), std::move(reason), 0,
                            std::move(message));
}

CanonicalFormError CanonicalFormError::invalid_hex(std::string value, std::string reason) {
  std::string message = "MRG §0.6 invalid hex: " + value + " — " + reason;
  return CanonicalFormError(Kind::InvalidHex, std::move(value), std::move(reason), 0,
                            std::move(message));
}

CanonicalFormError CanonicalFormError::signed_at_in_future(std::string value,
                                                           std::int64_t secs_ahead) {
  std::string message = "MRG §0.7 signed_at in future: " + value + " (" +
                        std::to_string(secs_ahead) + "s ahead of now)";
  return CanonicalFormError(Kind::SignedAtInFuture, std::move(value), {}, secs_ahead,
                            std::move(message));
}

std::string_view CanonicalFormError::kind_token() const noexcept {
  switch (kind_) {
    case Kind::InvalidDatetime:
      return "canonicalization_timestamp";
    case Kind::InvalidHex:
      return "canonicalization_hex";
    case Kind::SignedAtInFuture:
      return "signed_at_in_future";
  }
  return {};
}

void validate_canonical_form(const Value& value, Instant now) { walk(value, now); }

void validate_hex(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c) || (c >= 'a' && c <= 'f')) continue;
    const std::string shown = char_literal(static_cast<unsigned char>(c));
    const std::string at = std::to_string(i);
    std::string reason = c >= 'A' && c <= 'F' ? "uppercase digit " + shown + " at position " + at +
                                                    " (MRG §0.6: hex MUST be lowercase)"
                                              : "non-hex character " + shown + " at position " + at;
    throw CanonicalFormError::invalid_hex(value_preview(text), std::move(reason));
  }
  if (text.size() % 2 != 0) {
    throw CanonicalFormError::invalid_hex(
        value_preview(text),
        "odd hex length " + std::to_string(text.size()) + " (not a whole-byte sequence)");
  }
}

void validate_canonical_datetime(std::string_view text) {
  const auto refuse = [&](std::string reason) {
    return CanonicalFormError::invalid_datetime(value_preview(text), std::move(reason));
  };
  if (text.size() != 24) {
    throw refuse("length " + std::to_string(text.size()) +
                 " != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)");
  }
  if (text[23] != 'Z') {
    throw refuse(
        "trailing character is not literal uppercase 'Z' (MRG §0.5 forbids '+00:00' and 'z')");
  }
  if (text[19] != '.') throw refuse("expected '.' at position 19 (3 fractional digits required)");
  for (std::size_t p = 20; p <= 22; ++p) {
    if (!is_digit(text[p])) throw refuse("non-digit at fractional position " + std::to_string(p));
  }
  if (!is_rfc3339_in_shape(text)) throw refuse("RFC3339 parse failed (invalid calendar values?)");
}

void check_signed_at_not_future(std::string_view text, Instant now,
                                std::int64_t max_ahead_seconds) {
  Instant signed_at;
  try {
    signed_at = parse_rfc3339(text);
  } catch (const InstantParseError& e) {
    throw CanonicalFormError::invalid_datetime(value_preview(text), e.what());
  }
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  const __int128 ahead = signed_at.unix_nanos() - now.unix_nanos();
  if (ahead <= static_cast<__int128>(max_ahead_seconds) * kNanosPerSecond) return;
  const __int128 secs = ahead / kNanosPerSecond;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  throw CanonicalFormError::signed_at_in_future(
      value_preview(text), secs > kMax ? kMax : static_cast<std::int64_t>(secs));
}

std::string value_preview(std::string_view text) {
  // Characters are code points: count lead bytes, never cut inside a UTF-8 sequence.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kPreviewChars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

}  // namespace fenra::base::json
