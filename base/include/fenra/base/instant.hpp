#pragma once

// Instants in UTC with nanosecond precision, read from and written as RFC 3339 text.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::base {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, proleptic Gregorian calendar
  std::uint32_t nanos = 0;   // 0 ..= 999'999'999; from 1'000'000'000 a leap second's (see below)

  static Instant now();
  static Instant from_unix_nanos(std::int64_t ns);
  // Nanoseconds since the epoch as a wide integer, for exact differences.
  __int128 unix_nanos() const { return static_cast<__int128>(seconds) * 1'000'000'000 + nanos; }

  auto operator<=>(const Instant&) const = default;
};

// A text that does not read as an instant. what() is exactly one of the parser's texts:
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time".
class InstantParseError : public Error {
 public:
  enum class Kind {
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
    OutOfRange,  // "input is out of range"
    Impossible,  // "no possible date and time matching input"
    // "input is not enough for unique date and time": part of the texts callers may meet,
    // but every field of parse_rfc3339's grammar is mandatory, so it does not arise there.
    NotEnough,
  };

  explicit InstantParseError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The lenient RFC 3339 reader of the record codecs (signed many-digit years, one- or
// two-digit fields, T/t/space separator, Z/z/UTC/±hh[:]mm offsets, whitespace where allowed).
// The offset is applied; the result is in UTC.
Instant parse_rfc3339(std::string_view text);

// RFC 3339 as written, without the lenient reader's extras: four-digit year, two-digit month
// and day, 'T', 't' or one space, two-digit hour, minute and second (60 is a leap second, held
// in second 59 with nanos from 1e9 up), an optional fraction of which the first nine digits count,
// then 'Z', 'z' or a sign ('+', '-' or U+2212) with hh:mm below 24 hours. Nothing may follow.
// Throws InstantParseError (never Impossible or NotEnough: a date that does not exist is out of
// range); the result is in UTC.
Instant parse_rfc3339_strict(std::string_view text);

// The codec writer form: four-digit year (signed, all digits, outside 0..9999), 'T', time,
// fraction of 0, 3, 6 or 9 digits as the nanoseconds need, then 'Z'.
std::string format_rfc3339(Instant instant);

// The same text with the offset written "+00:00" in place of 'Z': the form the feed cursors,
// trace receipts and registration validity instants carry.
std::string format_rfc3339_offset(Instant instant);

// "2026-05-01 12:00:00 UTC", with 3, 6 or 9 fraction digits only when the instant has a
// fraction: the form instants take inside refusal messages.
std::string utc_text(Instant instant);

}  // namespace fenra::base
