#include "fenra/base/instant.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "fenra/base/civil_date.hpp"

namespace fenra::base {
namespace {

using Kind = InstantParseError::Kind;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Beyond this many years no instant of the int64 seconds range exists; the bound keeps the day
// arithmetic below from overflowing.
constexpr std::int64_t kMaxAbsYear = 1'000'000'000'000;

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::TooShort:
      return "premature end of input";
    case Kind::TooLong:
      return "trailing input";
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::Impossible:
      return "no possible date and time matching input";
    case Kind::NotEnough:
      return "input is not enough for unique date and time";
  }
  return "input contains invalid characters";
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// One pass over the text. Every failure throws at the byte where it is noticed: running out
// of input is TooShort, an unexpected byte is Invalid, a field read whole but beyond its range
// is OutOfRange at once; whether the date exists is settled after the whole text was read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Whitespace in the Unicode sense (ASCII space and controls, NEL, no-break and the other
  // space separators), as the producers of these texts trim it.
  void skip_whitespace() {
    while (std::size_t n = whitespace_at(pos_)) pos_ += n;
  }

  void expect(char c) {
    if (at_end()) fail(Kind::TooShort);
    if (peek() != c) fail(Kind::Invalid);
    ++pos_;
  }

  // Case-insensitive match of one ASCII letter.
  void expect_letter(char upper) {
    if (at_end()) fail(Kind::TooShort);
    if ((peek() & ~0x20) != upper) fail(Kind::Invalid);
    ++pos_;
  }

  // Between `min_digits` and `max_digits` decimal digits; stops at the first non-digit.
  std::int64_t number(std::size_t min_digits, std::size_t max_digits) {
    std::int64_t value = 0;
    std::size_t count = 0;
    while (count < max_digits) {
      if (at_end()) {
        if (count < min_digits) fail(Kind::TooShort);
        break;
      }
      if (!is_digit(peek())) {
        if (count < min_digits) fail(Kind::Invalid);
        break;
      }
      if (value <= kMaxAbsYear) value = value * 10 + (peek() - '0');
      ++pos_;
      ++count;
    }
    return value;
  }

  std::int64_t ranged(std::size_t min_digits, std::size_t max_digits, std::int64_t lo,
                      std::int64_t hi) {
    const std::int64_t v = number(min_digits, max_digits);
    if (v < lo || v > hi) fail(Kind::OutOfRange);
    return v;
  }

  // One to four digits, or a sign and any number of digits.
  std::int64_t year() {
    if (at_end()) fail(Kind::TooShort);
    if (peek() == '+' || peek() == '-') {
      const bool negative = peek() == '-';
      ++pos_;
      const std::int64_t v = number(1, std::numeric_limits<std::size_t>::max());
      if (v > kMaxAbsYear) fail(Kind::OutOfRange);
      return negative ? -v : v;
    }
    return number(1, 4);
  }

  // '.' and one or more digits; the first nine give the nanoseconds, the rest are read and
  // dropped.
  std::uint32_t fraction() {
    if (at_end() || peek() != '.') return 0;
    ++pos_;
    if (at_end()) fail(Kind::TooShort);
    if (!is_digit(peek())) fail(Kind::Invalid);
    std::uint32_t nanos = 0;
    int digits = 0;
    for (; !at_end() && is_digit(peek()); ++pos_) {
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }

  // Seconds east of UTC: Z, z, UTC in any case, or a sign, two hour digits, an optional colon
  // or run of whitespace, and two minute digits.
  std::int64_t offset() {
    if (at_end()) fail(Kind::TooShort);
    const char c = peek();
    if (c == 'Z' || c == 'z') {
      ++pos_;
      return 0;
    }
    if (c == 'U' || c == 'u') {
      ++pos_;
      expect_letter('T');
      expect_letter('C');
      return 0;
    }
    if (c != '+' && c != '-') fail(Kind::Invalid);
    ++pos_;
    const std::int64_t hours = number(2, 2);
    if (!at_end() && peek() == ':') {
      ++pos_;
    } else {
      skip_whitespace();
    }
    const std::int64_t minutes = ranged(2, 2, 0, 59);
    const std::int64_t seconds = hours * 3'600 + minutes * 60;
    if (seconds >= kSecondsPerDay) fail(Kind::OutOfRange);
    return c == '-' ? -seconds : seconds;
  }

  [[noreturn]] static void fail(Kind kind) { throw InstantParseError(kind); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t whitespace_at(std::size_t i) const {
    if (i >= text_.size()) return 0;
    const auto b = [&](std::size_t k) -> unsigned {
      return i + k < text_.size() ? static_cast<unsigned char>(text_[i + k]) : 0;
    };
    const unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;    // U+1680
    if (c0 == 0xe2 && b(1) == 0x80) {
      const unsigned c2 = b(2);
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
    }
    if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The strict reader's checks, one after another over a text whose fields sit at fixed bytes:
// first the length of the date and time, then the shape of the date, whether that date exists,
// the shape of the time, the fraction, the ranges of the time fields, the offset, what follows
// it, and last the offset's size. A text with several faults gets the first of these.
class StrictText {
 public:
  explicit StrictText(std::string_view text) : text_(text) {}

  [[noreturn]] static void fail(Kind kind) { throw InstantParseError(kind); }

  Instant read() {
    if (text_.size() < 19) fail(Kind::TooShort);
    if (!digits_at(0, 4) || text_[4] != '-' || !digits_at(5, 2) || text_[7] != '-' ||
        !digits_at(8, 2)) {
      fail(Kind::Invalid);
    }
    const unsigned year = number_at(0, 4);
    const unsigned month = number_at(5, 2);
    const unsigned day = number_at(8, 2);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
      fail(Kind::OutOfRange);
    }
    const char separator = text_[10];
    if ((separator != 'T' && separator != 't' && separator != ' ') || !digits_at(11, 2) ||
        text_[13] != ':' || !digits_at(14, 2) || text_[16] != ':' || !digits_at(17, 2)) {
      fail(Kind::Invalid);
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text_.size() && text_[pos] == '.') {
      ++pos;
      if (pos == text_.size()) fail(Kind::TooShort);
      if (!is_digit(text_[pos])) fail(Kind::Invalid);
      std::size_t n = 0;
      for (; pos < text_.size() && is_digit(text_[pos]); ++pos, ++n) {
        if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos] - '0');
      }
      for (; n < 9; ++n) nanos *= 10;
    }
    const unsigned hour = number_at(11, 2);
    const unsigned minute = number_at(14, 2);
    const unsigned second = number_at(17, 2);
    if (hour > 23 || minute > 59 || second > 60) fail(Kind::OutOfRange);

    std::int64_t offset_hours = 0;
    std::int64_t offset_minutes = 0;
    if (pos == text_.size()) fail(Kind::TooShort);
    if (text_[pos] == 'Z' || text_[pos] == 'z') {
      ++pos;
    } else {
      int sign = 1;
      if (text_[pos] == '+' || text_[pos] == '-') {
        sign = text_[pos] == '-' ? -1 : 1;
        ++pos;
      } else if (text_.substr(pos).starts_with("\u2212")) {
        sign = -1;
        pos += 3;
      } else {
        fail(Kind::Invalid);
      }
      // hh:mm, read byte by byte: the first byte missing or out of place decides.
      for (std::size_t i = 0; i < 5; ++i) {
        if (pos + i == text_.size()) fail(Kind::TooShort);
        if (i == 2 ? text_[pos + i] != ':' : !is_digit(text_[pos + i])) fail(Kind::Invalid);
      }
      offset_hours = sign * static_cast<std::int64_t>(number_at(pos, 2));
      offset_minutes = sign * static_cast<std::int64_t>(number_at(pos + 3, 2));
      if (offset_minutes > 59 || offset_minutes < -59) fail(Kind::OutOfRange);
      pos += 5;
    }
    if (pos != text_.size()) fail(Kind::TooLong);
    if (offset_hours > 23 || offset_hours < -23) fail(Kind::OutOfRange);

    // A leap second lies after second 59 of its minute and before the next minute: it is held
    // in second 59, its nanoseconds counted on from one second.
    const bool leap = second == 60;
    const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                               static_cast<std::int64_t>(hour * 3'600 + minute * 60) +
                               (leap ? 59 : second);
    const std::int64_t offset = offset_hours * 3'600 + offset_minutes * 60;
    return Instant{local - offset,
                   leap ? nanos + static_cast<std::uint32_t>(kNanosPerSecond) : nanos};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool digits_at(std::size_t at, std::size_t n) const {
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(text_[i])) return false;
    }
    return true;
  }
  unsigned number_at(std::size_t at, std::size_t n) const {
    unsigned value = 0;
    for (std::size_t i = at; i < at + n; ++i)
      value = value * 10 + static_cast<unsigned>(text_[i] - '0');
    return value;
  }

  std::string_view text_;
};

}  // namespace

InstantParseError::InstantParseError(Kind kind) : Error(kind_text(kind)), kind_(kind) {}

Instant Instant::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Instant Instant::from_unix_nanos(std::int64_t ns) {
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Instant{seconds, static_cast<std::uint32_t>(nanos)};
}

Instant parse_rfc3339(std::string_view text) {
  Reader r(text);
  const std::int64_t year = r.year();
  r.skip_whitespace();
  r.expect('-');
  const auto month = static_cast<unsigned>(r.ranged(1, 2, 1, 12));
  r.skip_whitespace();
  r.expect('-');
  const auto day = static_cast<unsigned>(r.ranged(1, 2, 1, 31));

  if (r.at_end()) Reader::fail(Kind::TooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') Reader::fail(Kind::Invalid);
  r.advance();

  const std::int64_t hour = r.ranged(1, 2, 0, 23);
  r.skip_whitespace();
  r.expect(':');
  const std::int64_t minute = r.ranged(1, 2, 0, 59);
  r.skip_whitespace();
  r.expect(':');
  // A leap second (60) has no place in an instant counted in whole SI seconds since the
  // epoch, so it is out of range like 61.
  const std::int64_t second = r.ranged(1, 2, 0, 59);
  const std::uint32_t nanos = r.fraction();

  r.skip_whitespace();
  const std::int64_t offset = r.offset();
  r.skip_whitespace();
  if (!r.at_end()) Reader::fail(Kind::TooLong);

  if (day > days_in_month(year, month)) Reader::fail(Kind::Impossible);

  const __int128 local = static_cast<__int128>(days_from_civil(year, month, day)) * kSecondsPerDay +
                         hour * 3'600 + minute * 60 + second;
  const __int128 utc = local - offset;
  if (utc < std::numeric_limits<std::int64_t>::min() ||
      utc > std::numeric_limits<std::int64_t>::max()) {
    Reader::fail(Kind::OutOfRange);
  }
  return Instant{static_cast<std::int64_t>(utc), nanos};
}

Instant parse_rfc3339_strict(std::string_view text) { return StrictText(text).read(); }

std::string format_rfc3339(Instant instant) {
  std::int64_t days = instant.seconds / kSecondsPerDay;
  std::int64_t secs_of_day = instant.seconds % kSecondsPerDay;
  if (secs_of_day < 0) {
    secs_of_day += kSecondsPerDay;
    --days;
  }
  const Civil civil = civil_from_days(days);
  std::string out;
  out.reserve(32);
  if (civil.year >= 0 && civil.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", civil.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", civil.year);
  }
  // Nanoseconds of a whole second or more are a leap second's, held in second 59 (the strict
  // reader's form of second 60).
  const bool leap = instant.nanos >= kNanosPerSecond;
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", civil.month, civil.day,
                 secs_of_day / 3'600, secs_of_day / 60 % 60, secs_of_day % 60 + (leap ? 1 : 0));
  const std::uint32_t n =
      leap ? instant.nanos - static_cast<std::uint32_t>(kNanosPerSecond) : instant.nanos;
  if (n == 0) {
    // whole second: no fraction
  } else if (n % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", n / 1'000'000);
  } else if (n % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", n / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", n);
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_offset(Instant instant) {
  std::string text = format_rfc3339(instant);
  text.replace(text.size() - 1, 1, "+00:00");  // the writer always ends in 'Z'
  return text;
}

std::string utc_text(Instant instant) {
  std::string text = format_rfc3339(instant);
  text.pop_back();  // the writer always ends in 'Z'
  const std::size_t t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  return text + " UTC";
}

}  // namespace fenra::base
