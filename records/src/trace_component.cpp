#include "fenra/records/trace_component.hpp"

namespace fenra::records {
namespace {

using Kind = base::InstantParseError::Kind;

[[noreturn]] void fail(Kind kind) { throw base::InstantParseError(kind); }

// Day 0 = 1970-01-01, proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the text. Running out of input is TooShort and an unexpected byte Invalid, at
// the byte where it is noticed; a field read whole but beyond its range is OutOfRange at once.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool empty() const { return rest_.empty(); }
  bool starts_with(std::string_view s) const { return rest_.starts_with(s); }
  void skip(std::size_t n) { rest_.remove_prefix(n); }

  // Exactly `n` digits.
  unsigned digits(std::size_t n) {
    if (rest_.size() < n) fail(Kind::TooShort);
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(rest_[i])) fail(Kind::Invalid);
      value = value * 10 + static_cast<unsigned>(rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return value;
  }

  unsigned field(std::size_t n, unsigned lo, unsigned hi) {
    unsigned value = digits(n);
    if (value < lo || value > hi) fail(Kind::OutOfRange);
    return value;
  }

  void expect(char c) {
    if (rest_.empty()) fail(Kind::TooShort);
    if (rest_[0] != c) fail(Kind::Invalid);
    rest_.remove_prefix(1);
  }

  // One to nine digits count as nanoseconds; further digits are read and ignored.
  std::uint32_t fraction() {
    if (rest_.empty()) fail(Kind::TooShort);
    if (!is_digit(rest_[0])) fail(Kind::Invalid);
    std::uint32_t nanos = 0;
    std::size_t n = 0;
    while (n < rest_.size() && is_digit(rest_[n])) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(rest_[n] - '0');
      ++n;
    }
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    return nanos;
  }

  // Seconds east of UTC.
  std::int64_t offset() {
    if (rest_.empty()) fail(Kind::TooShort);
    if (rest_[0] == 'Z' || rest_[0] == 'z') {
      rest_.remove_prefix(1);
      return 0;
    }
    bool negative = false;
    if (rest_[0] == '+' || rest_[0] == '-') {
      negative = rest_[0] == '-';
      rest_.remove_prefix(1);
    } else if (rest_.starts_with("\u2212")) {
      negative = true;
      rest_.remove_prefix(3);
    } else {
      fail(Kind::Invalid);
    }
    const unsigned hours = digits(2);
    expect(':');
    if (rest_.size() < 2) fail(Kind::TooShort);
    if (!is_digit(rest_[1]) || !is_digit(rest_[0])) fail(Kind::Invalid);
    if (rest_[0] > '5') fail(Kind::OutOfRange);
    const unsigned minutes = digits(2);
    const std::int64_t seconds = (hours * 60 + minutes) * 60;
    if (seconds >= 24 * 3600) fail(Kind::OutOfRange);
    return negative ? -seconds : seconds;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view rest_;
};

}  // namespace

base::Instant parse_rfc3339_strict(std::string_view text) {
  Scanner s(text);
  const unsigned year = s.digits(4);
  s.expect('-');
  const unsigned month = s.field(2, 1, 12);
  s.expect('-');
  const unsigned day = s.field(2, 1, 31);
  if (s.empty()) fail(Kind::TooShort);
  if (!s.starts_with("T") && !s.starts_with("t") && !s.starts_with(" ")) fail(Kind::Invalid);
  s.skip(1);
  const unsigned hour = s.field(2, 0, 23);
  s.expect(':');
  const unsigned minute = s.field(2, 0, 59);
  s.expect(':');
  const unsigned second = s.field(2, 0, 60);
  std::uint32_t nanos = 0;
  if (s.starts_with(".")) {
    s.skip(1);
    nanos = s.fraction();
  }
  const std::int64_t offset = s.offset();
  if (!s.empty()) fail(Kind::TooLong);
  if (day > days_in_month(year, month)) fail(Kind::OutOfRange);

  // A leap second (:60) is held as the first second of the next minute.
  const std::int64_t local = days_from_civil(year, month, day) * 86'400 +
                             static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
  return base::Instant{local - offset, nanos};
}

TraceTimestamp TraceTimestamp::parse(std::string_view text) {
  return TraceTimestamp{std::string(text), parse_rfc3339_strict(text)};
}

std::string_view word(ComponentType type) {
  return kComponentTypeWords[static_cast<std::size_t>(type)];
}

}  // namespace fenra::records
