/*
 * Reads JSON text by pulling: a caller asks for the next token, key, element or typed value, and
 * one cursor moves forward through the input. Objects go begin_object, then next_key and a value
 * in turn until next_key gives nothing; arrays do the same with begin_array and next_element. The
 * typed reads, skip_value and read_value look at the first byte through peek_value and then run
 * the matching scanner. They share the cursor, a scratch buffer for strings with escapes, a
 * nesting budget and a flag for a colon still to be read. Failures are thrown as ParseError with a
 * line and column worked out from the byte offset.
 */
#include "fenra/base/json/reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "escape.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/text.hpp"
#include "integer_runs.hpp"
#include "utf8_step.hpp"

namespace fenra::base::json {

using Kind = ParseError::Kind;

// The last three kinds have no fixed text: their messages are built where the failure is found,
// from the value read and what was expected. The return after the switch covers a value that is no
// enumerator.
std::string_view ParseError::text_of(Kind kind) noexcept {
  switch (kind) {
    case Kind::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Kind::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Kind::EofWhileParsingList:
      return "EOF while parsing a list";
    case Kind::EofWhileParsingString:
      return "EOF while parsing a string";
    case Kind::ExpectedColon:
      return "expected `:`";
    case Kind::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Kind::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Kind::ExpectedValue:
      return "expected value";
    case Kind::ExpectedIdent:
      return "expected ident";
    case Kind::KeyMustBeAString:
      return "key must be a string";
    case Kind::InvalidEscape:
      return "invalid escape";
    case Kind::InvalidNumber:
      return "invalid number";
    case Kind::NumberOutOfRange:
      return "number out of range";
    case Kind::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Kind::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Kind::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Kind::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Kind::TrailingComma:
      return "trailing comma";
    case Kind::TrailingCharacters:
      return "trailing characters";
    case Kind::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case Kind::InvalidType:
    case Kind::InvalidValue:
    case Kind::Custom:
      return {};
  }
  return {};
}

// The base is initialised before the members, so the full message is built from `text` before
// text_ moves it away.
ParseError::ParseError(Kind kind, std::string text, std::size_t line, std::size_t column)
    : base::Error(text + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      kind_(kind),
      text_(std::move(text)),
      line_(line),
      column_(column) {}

namespace {

// The end a scan reports when the text is not in the form it takes.
constexpr std::size_t npos_end = static_cast<std::size_t>(-1);

// Byte classes, one table lookup per byte on the hot paths.
enum : std::uint8_t { kPlain = 0, kStop = 1 };

// The bytes that end a raw run inside a string. 0x7F and everything from 0x80 up stay plain, so
// non-ASCII text is passed over here and judged, if asked, by the UTF-8 check on the finished
// string.
constexpr std::array<std::uint8_t, 256> make_string_stops() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kStop;
  t['"'] = kStop;
  t['\\'] = kStop;
  return t;
}
constexpr auto kStringStops = make_string_stops();

// Classifies a value by its first byte alone, so Bool or Number is a promise the scanners still
// have to check. Commas, colons and closing brackets stay Invalid and are refused where a value is
// due.
constexpr std::array<Token, 256> make_tokens() {
  std::array<Token, 256> t{};
  for (auto& x : t) x = Token::Invalid;
  t['n'] = Token::Null;
  t['t'] = t['f'] = Token::Bool;
  t['-'] = Token::Number;
  for (int c = '0'; c <= '9'; ++c) t[c] = Token::Number;
  t['"'] = Token::String;
  t['['] = Token::Array;
  t['{'] = Token::Object;
  return t;
}
constexpr auto kTokens = make_tokens();

}  // namespace

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      // memcpy reads the word without asking for alignment; the test on the high bits gives the
      // same answer in either byte order.
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    // Reached for a word with a non-ASCII byte and for the last few bytes. It moves on by one
    // sequence, after which the word test is tried again from there.
    const base::detail::Utf8Step step = base::detail::utf8_step(p, end);
    if (!step.well_formed) return false;
    p += step.length;
  }
  return true;
}

namespace {

inline bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit; parse_hex4 relies on the negative sign to notice it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double as the "floating point `x`" texts show it: its shortest round-trip digits in plain
// decimal notation, with ".0" when that shows no fraction (1000.0, 0.0000001, -0.0).
std::string float_for_message(double d) {
  char buf[400];  // the longest fixed form of a finite double is ~330 bytes
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// The name read_integer puts in its messages, such as u8 for std::uint8_t. A new integer type
// needs its line here as well as an instantiation below.
template <typename Int>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
}

}  // namespace

Reader::Reader(std::string_view input, ReaderOptions options)
    : input_(input), check_utf8_(options.check_utf8) {}

// ---- positions and failures ----

std::size_t Reader::line() const noexcept {
  return 1 + static_cast<std::size_t>(std::count(input_.begin(), input_.begin() + pos_, '\n'));
}

// Counts bytes since the last newline, not characters, and is 0 straight after one.
std::size_t Reader::column() const noexcept {
  std::size_t nl = input_.substr(0, pos_).rfind('\n');
  return nl == std::string_view::npos ? pos_ : pos_ - nl - 1;
}

ParseError Reader::make_error(std::size_t offset, Kind kind, std::string text) const {
  std::string_view consumed = input_.substr(0, offset);
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  std::size_t nl = consumed.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return ParseError(kind, std::move(text), line, column);
}

void Reader::fail_at(std::size_t offset, Kind kind) const {
  throw make_error(offset, kind, std::string(ParseError::text_of(kind)));
}

// The byte under the cursor was looked at and refused: it counts as consumed.
void Reader::fail_peeked(Kind kind) const { fail_at(std::min(pos_ + 1, input_.size()), kind); }

// Returns the error instead of throwing it, placed at the present cursor, so a caller can refuse a
// value it has just read with its own words.
ParseError Reader::error(std::string text) const {
  return make_error(pos_, Kind::Custom, std::move(text));
}

// ---- structure ----

bool Reader::skip_whitespace() {
  while (pos_ < input_.size() && is_whitespace(input_[pos_])) ++pos_;
  // False means the input is used up, and callers must not look at input_[pos_] then.
  return pos_ < input_.size();
}

// Takes the colon that next_key left unread. It runs from peek(), so a missing colon is reported
// when the value is asked for, not when the key is returned.
void Reader::settle_colon() {
  if (!pending_colon_) return;
  pending_colon_ = false;
  if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingObject);
  if (input_[pos_] != ':') fail_peeked(Kind::ExpectedColon);
  ++pos_;
}

// Consumes a pending colon and whitespace but not the value's first byte, so calling it again
// gives the same token. The end of input is returned as a token here; peek_value turns it into a
// failure.
Token Reader::peek() {
  settle_colon();
  if (!skip_whitespace()) return Token::End;
  return kTokens[static_cast<unsigned char>(input_[pos_])];
}

Token Reader::peek_value() {
  Token t = peek();
  if (t == Token::End) fail_peeked(Kind::EofWhileParsingValue);
  return t;
}

// Precondition: the cursor is on the opening bracket. The budget is lowered before the test, so
// with 1 left the next container is already refused; the array shortcuts below test for the same
// bound because they do not come through here.
void Reader::enter() {
  if (--remaining_depth_ == 0) fail_peeked(Kind::RecursionLimitExceeded);
  ++pos_;
  first_in_container() = true;
}

void Reader::begin_object(std::string_view expected) {
  if (peek_value() != Token::Object) throw invalid_type(expected);
  enter();
}

// Returns the next key, or nothing once the closing brace is consumed and the object left. The key
// may point into scratch_, so a caller that needs it after reading the value must copy it first.
std::optional<std::string_view> Reader::next_key() {
  assert(!pending_colon_ && "a value must be read after each key");
  if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingObject);
  char c = input_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    return std::nullopt;
  }
  // Fetched after the closing brace is dealt with, because leave() has then already moved out of
  // this container.
  bool& first = first_in_container();
  // A comma counts as a separator only after a first member. In "{," the flag is still set, so the
  // comma falls through to the key test and is refused as a key that is not a string.
  if (c == ',' && !first) {
    ++pos_;
    if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingValue);
    c = input_[pos_];
  } else if (first) {
    first = false;
  } else {
    fail_peeked(Kind::ExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    std::string_view key = parse_string();
    pending_colon_ = true;
    return key;
  }
  // A brace gets here only after a comma, as in {"a":1,}, since one without a comma was handled at
  // the top.
  if (c == '}') fail_peeked(Kind::TrailingComma);
  fail_peeked(Kind::KeyMustBeAString);
}

void Reader::begin_array(std::string_view expected) {
  if (peek_value() != Token::Array) throw invalid_type(expected);
  enter();
}

// True means an element stands at the cursor and must be read before the next call; false means
// the closing bracket is consumed and the array left.
bool Reader::next_element() {
  if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingList);
  char c = input_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  bool& first = first_in_container();
  if (c == ',' && !first) {
    ++pos_;
    if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingValue);
    // Tested here because after true the caller would try to read the bracket as an element and
    // report the wrong failure.
    if (input_[pos_] == ']') fail_peeked(Kind::TrailingComma);
    return true;
  }
  if (!first) fail_peeked(Kind::ExpectedListCommaOrEnd);
  first = false;
  return true;  // whatever stands here is read (and refused, if need be) as the element
}

// For a caller that has read all the elements it wants: it demands the closing bracket and throws
// if more follow. A comma is looked past just to tell a trailing comma from surplus elements.
void Reader::end_array() {
  if (!skip_whitespace()) fail_peeked(Kind::EofWhileParsingList);
  char c = input_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return;
  }
  if (c == ',') {
    ++pos_;
    if (skip_whitespace() && input_[pos_] == ']') fail_peeked(Kind::TrailingComma);
  }
  fail_peeked(Kind::TrailingCharacters);
}

// Allows whitespace alone after the value; without this call, text such as "1 2" would pass as 1.
void Reader::finish() {
  if (skip_whitespace()) fail_peeked(Kind::TrailingCharacters);
}

// ---- strings ----

// Precondition: the cursor is on the opening quote. The result borrows the input when the string
// has no escapes and scratch_ otherwise.
std::string_view Reader::parse_string() {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  ++pos_;
  // Start of the raw run not yet copied; it moves past each escape.
  std::size_t start = pos_;
  bool copied = false;
  // Ends the life of any view returned earlier that points into scratch_, keys included.
  scratch_.clear();
  for (;;) {
    // Printable ASCII eight bytes at a time first (a signature's base64 runs to kilobytes).
    pos_ = detail::plain_ascii_end(input_, pos_);
    while (pos_ < n && kStringStops[static_cast<unsigned char>(s[pos_])] == kPlain) ++pos_;
    // Must come before s[pos_] is read, as both scans can run to the end of the input.
    if (pos_ == n) fail_at(n, Kind::EofWhileParsingString);
    char c = s[pos_];
    if (c == '"') {
      std::string_view out;
      if (copied) {
        scratch_.append(s + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(s + start, pos_ - start);
      }
      // The closing quote is consumed before the UTF-8 check, so a failure there leaves the cursor
      // past the whole string.
      ++pos_;
      // Escapes only ever add well-formed UTF-8, so checking the whole result is the same as
      // checking the raw runs between them.
      if (check_utf8_ && !is_valid_utf8(out)) fail_here(Kind::InvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      // Flushes the raw run, lets the escape add its text, then starts a new run behind it. For
      // ab\ncd scratch_ gets "ab", then the newline, and "cd" when the closing quote is met.
      scratch_.append(s + start, pos_ - start);
      copied = true;
      ++pos_;
      parse_escape();
      start = pos_;
      continue;
    }
    ++pos_;  // a raw control character
    fail_here(Kind::ControlCharacterWhileParsingString);
  }
}

// Precondition: the backslash is consumed. Appends the escaped text to scratch_.
void Reader::parse_escape() {
  if (pos_ == input_.size()) fail_here(Kind::EofWhileParsingString);
  char c = input_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return;
    case '\\':
      scratch_.push_back('\\');
      return;
    case '/':
      scratch_.push_back('/');
      return;
    case 'b':
      scratch_.push_back('\b');
      return;
    case 'f':
      scratch_.push_back('\f');
      return;
    case 'n':
      scratch_.push_back('\n');
      return;
    case 'r':
      scratch_.push_back('\r');
      return;
    case 't':
      scratch_.push_back('\t');
      return;
    case 'u':
      break;
    default:
      fail_here(Kind::InvalidEscape);
  }
  std::uint32_t n1 = parse_hex4();
  // A trailing surrogate with no leading one before it names no code point, so it is refused
  // before the test for a plain one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here(Kind::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return;
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ == input_.size()) fail_here(Kind::EofWhileParsingString);
    if (input_[pos_++] != want) fail_here(Kind::UnexpectedEndOfHexEscape);
  }
  std::uint32_t n2 = parse_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(Kind::LoneLeadingSurrogateInHexEscape);
  append_utf8(scratch_, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
}

// Takes all four characters before judging them, so a bad digit is reported behind the group.
// Fewer than four left counts as the end of the input, whatever they are.
std::uint16_t Reader::parse_hex4() {
  if (input_.size() - pos_ < 4) fail_at(input_.size(), Kind::EofWhileParsingString);
  unsigned v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(input_[pos_ + i]);
    ok = ok && h >= 0;
    // The mask keeps a -1 from spreading into the other bits; the value is thrown away in that
    // case because ok is false.
    v = (v << 4) | static_cast<unsigned>(h & 0xF);
  }
  pos_ += 4;
  if (!ok) fail_here(Kind::InvalidEscape);
  return static_cast<std::uint16_t>(v);
}

// The view lasts until the next string or key is parsed, since that may reuse scratch_.
std::string_view Reader::read_string_view(std::string_view expected) {
  if (peek_value() != Token::String) throw invalid_type(expected);
  return parse_string();
}

// ---- literals and numbers ----

// Precondition: the first letter is consumed; `rest` is what must follow it.
void Reader::parse_ident(std::string_view rest) {
  // Tells cut text ("tru") from a wrong letter ("trux"). What follows the word is not looked at:
  // in "truex" the x is left for the next structural read or finish() to refuse.
  for (char want : rest) {
    if (pos_ == input_.size()) fail_here(Kind::EofWhileParsingValue);
    if (input_[pos_++] != want) fail_here(Kind::ExpectedIdent);
  }
}

bool Reader::read_bool(std::string_view expected) {
  if (peek_value() == Token::Bool) {
    bool value = input_[pos_++] == 't';
    parse_ident(value ? "rue" : "alse");
    return value;
  }
  throw invalid_type(expected);
}

// On false the value is still unread, so the caller can go on with the read it really wants.
bool Reader::take_null() {
  if (peek_value() != Token::Null) return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

// Precondition: the cursor is on `-` or a digit. Grammar of RFC 8259:
//   -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
Reader::NumberText Reader::scan_number() {
  const std::size_t n = input_.size();
  const std::size_t start = pos_;
  // Says how the number is written, not what it is worth: 1e2 and 1.0 are not integral, while -0
  // is.
  bool integral = true;
  if (input_[pos_] == '-') ++pos_;
  if (pos_ == n) fail_here(Kind::InvalidNumber);
  char c = input_[pos_++];
  if (c == '0') {
    // A leading zero, as in 01, is refused at the digit after it.
    if (pos_ < n && is_digit(input_[pos_])) fail_peeked(Kind::InvalidNumber);
  } else if (is_digit(c)) {
    while (pos_ < n && is_digit(input_[pos_])) ++pos_;
  } else {
    fail_here(Kind::InvalidNumber);
  }
  if (pos_ < n && input_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ == n) fail_here(Kind::EofWhileParsingValue);
    if (!is_digit(input_[pos_])) fail_peeked(Kind::InvalidNumber);
    while (pos_ < n && is_digit(input_[pos_])) ++pos_;
  }
  if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ == n) fail_here(Kind::EofWhileParsingValue);
    if (!is_digit(input_[pos_++])) fail_here(Kind::InvalidNumber);
    while (pos_ < n && is_digit(input_[pos_])) ++pos_;
  }
  return {input_.substr(start, pos_ - start), integral};
}

// Precondition: `text` is valid number text just scanned (the cursor stands after it).
double Reader::number_to_double(std::string_view text) const {
  const char* first = text.data();
  const char* last = first + text.size();
  bool negative = *first == '-';
  double d = 0;
  // Reports the same error for too large and too small and leaves d unchanged, hence the estimate
  // of the magnitude below.
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below the smallest one; only the first is an error.
    // The magnitude is 10^(exponent + digits before the point), digits counted from the first
    // non-zero one; zero or less means the value is below 1.
    std::string_view t = text.substr(negative ? 1 : 0);
    std::size_t e = t.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = t.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      // The cap stops a very long exponent from overflowing.
      for (char c : ex) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (neg) exponent = -exponent;
    }
    std::string_view mantissa = t.substr(0, e);
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    long long magnitude;
    std::size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - nz);
    } else {
      std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
      std::size_t fnz = frac.find_first_not_of('0');
      // A mantissa of zeros gets minus the cap used for the exponent, so the sum cannot rise above
      // 0 and zero stays zero however large its exponent. The two constants must change together.
      magnitude = fnz == std::string_view::npos ? -1'000'000'000 : -static_cast<long long>(fnz);
    }
    // For 1e400 the sum is 400 + 1, so it is out of range. For 0.001e-400 it is -400 - 2, so the
    // result is a zero that keeps the sign.
    if (exponent + magnitude > 0) fail_here(Kind::NumberOutOfRange);
    return negative ? -0.0 : 0.0;
  }
  return d;
}

std::string_view Reader::read_number_text(std::string_view expected) {
  if (peek_value() != Token::Number) throw invalid_type(expected);
  return scan_number().text;
}

double Reader::read_f64(std::string_view expected) {
  return number_to_double(read_number_text(expected));
}

template <typename Int>
Int Reader::read_integer() {
  constexpr std::string_view name = integer_type_name<Int>();
  if (peek_value() != Token::Number) throw invalid_type(name);
  NumberText num = scan_number();
  // A fraction or exponent is refused even when the value is whole: 1e2 is reported as floating
  // point `100.0`. One beyond the range of a double, such as 1e400, throws NumberOutOfRange from
  // the conversion instead.
  if (!num.integral) {
    std::string text = "invalid type: floating point `";
    text += float_for_message(number_to_double(num.text));
    text += "`, expected ";
    text += name;
    throw make_error(pos_, Kind::InvalidType, std::move(text));
  }
  auto out_of_range = [&]() {
    std::string text = "invalid value: integer `";
    text += num.text;
    text += "`, expected ";
    text += name;
    return make_error(pos_, Kind::InvalidValue, std::move(text));
  };
  // The sign is cut from this copy; num.text keeps it for the message.
  std::string_view digits = num.text;
  bool negative = digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  // Magnitudes up to 2^64 - 1 are exact; anything longer is out of every range.
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc()) throw out_of_range();
  // Must come before the negative branch: it lets "-0" through for unsigned types and keeps
  // magnitude - 1 below from wrapping.
  if (magnitude == 0) return 0;  // "-0" included
  using Limits = std::numeric_limits<Int>;
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(Limits::max())) throw out_of_range();
    return static_cast<Int>(magnitude);
  }
  if constexpr (std::is_unsigned_v<Int>) {
    throw out_of_range();
  } else {
    // |min| = max + 1 for two's-complement types.
    if (magnitude > static_cast<std::uint64_t>(Limits::max()) + 1) throw out_of_range();
    // Subtracting 1 first keeps the step within 64 bits even for the smallest value. For i8 and
    // -128 the magnitude is 128, and -(127) - 1 gives -128.
    return static_cast<Int>(-static_cast<std::int64_t>(magnitude - 1) - 1);
  }
}

// The template body is in this source file, so other sources can link against just the types
// instantiated here.
template std::uint8_t Reader::read_integer<std::uint8_t>();
template std::uint16_t Reader::read_integer<std::uint16_t>();
template std::uint32_t Reader::read_integer<std::uint32_t>();
template std::uint64_t Reader::read_integer<std::uint64_t>();
template std::int8_t Reader::read_integer<std::int8_t>();
template std::int16_t Reader::read_integer<std::int16_t>();
template std::int32_t Reader::read_integer<std::int32_t>();
template std::int64_t Reader::read_integer<std::int64_t>();

// ---- whole values ----

std::string Reader::describe_next() {
  // Scalars are read to the end, so broken text such as "nul" throws its own syntax error instead
  // of the type error. Arrays and objects are named without being entered.
  switch (peek_value()) {
    case Token::Null:
      ++pos_;
      parse_ident("ull");
      return "null";
    case Token::Bool:
      return read_bool() ? "boolean `true`" : "boolean `false`";
    case Token::Number: {
      NumberText num = scan_number();
      if (num.integral) return "integer `" + std::string(num.text) + "`";
      return "floating point `" + float_for_message(number_to_double(num.text)) + "`";
    }
    case Token::String:
      return "string " + quoted_debug(parse_string(), DebugEscapes::kUnicodeControls);
    case Token::Array:
      return "sequence";
    case Token::Object:
      return "map";
    case Token::Invalid:
    case Token::End:
      break;
  }
  fail_peeked(Kind::ExpectedValue);
}

ParseError Reader::invalid_type(std::string_view expected) {
  std::string text = "invalid type: ";
  // Moves the cursor past a scalar, so it must run before pos_ is used for the error position; the
  // value cannot be read again afterwards.
  text += describe_next();
  text += ", expected ";
  text += expected;
  return make_error(pos_, Kind::InvalidType, std::move(text));
}

// Finds the end of an array of non-negative integers written without whitespace, and returns the
// index past its bracket or npos_end. The cursor does not move, so on npos_end the caller can fall
// back to the general reads, which also produce the proper error. With byte_range a value above
// 255 gives npos_end too.
template <typename Each>
std::size_t Reader::compact_integer_array_end(bool byte_range, Each&& each) const {
  const std::size_t size = input_.size();
  std::size_t at = pos_ + 1;  // past '['
  if (at < size && input_[at] == ']') return at + 1;
  // A skip needs no values: whole blocks of the run are stepped over first.
  if (!byte_range) {
    const char* const data = input_.data();
    // The result is `at` itself or just past a comma, so the loop below starts at an integer.
    // `each` does not see the values passed over, which is why this is left out when they are
    // wanted.
    at = static_cast<std::size_t>(detail::integer_run_by_blocks(data + at, data + size) - data);
  }
  const auto digit = [&](std::size_t i) {
    return i < size && input_[i] >= '0' && input_[i] <= '9';
  };
  for (;;) {
    if (!digit(at)) return npos_end;
    unsigned value = static_cast<unsigned>(input_[at++] - '0');
    if (value == 0) {
      if (digit(at)) return npos_end;  // a leading zero: the general reads refuse it
    } else {
      while (digit(at)) {
        value = value * 10 + static_cast<unsigned>(input_[at++] - '0');
        if (value > 255) {
          if (byte_range) return npos_end;
          // Resetting to 256 bounds the next step at 256 * 10 + 9, so digits of any number cannot
          // overflow.
          value = 256;  // only its being an integer matters when skipping
        }
      }
    }
    // Called before the array is known to end well, so the receiver must drop what it has gathered
    // if npos_end comes back.
    each(value);
    if (at >= size) return npos_end;
    if (input_[at] == ']') return at + 1;
    if (input_[at] != ',') return npos_end;
    ++at;
  }
}

// Returns false with `out` empty and the value unread when it is not a compact array of bytes, so
// the caller can try another read. At the nesting limit it also declines, leaving the refusal to
// enter().
bool Reader::try_read_byte_array(std::vector<std::uint8_t>& out) {
  out.clear();
  if (peek() != Token::Array || remaining_depth_ <= 1) return false;
  const std::size_t end = compact_integer_array_end(
      true, [&](unsigned value) { out.push_back(static_cast<std::uint8_t>(value)); });
  if (end == npos_end) {
    out.clear();
    return false;
  }
  pos_ = end;
  return true;
}

// Steps over one value but still checks its syntax, and recursion is bounded by the budget in
// enter().
void Reader::skip_value() {
  switch (peek_value()) {
    case Token::Null:
      ++pos_;
      parse_ident("ull");
      return;
    case Token::Bool:
      read_bool();
      return;
    case Token::Number:
      // Checks the grammar, not the range: 1e999 is skipped without complaint.
      scan_number();
      return;
    case Token::String:
      // Decodes escapes as a normal read would, so bad ones are found, and a key view held in
      // scratch_ is lost.
      parse_string();
      return;
    case Token::Array: {
      // Byte-carrying arrays are most of what large documents skip; the compact form of
      // plain integers is stepped over in one pass, anything else element by element.
      const std::size_t end =
          remaining_depth_ > 1 ? compact_integer_array_end(false, [](unsigned) {}) : npos_end;
      // The shortcut never entered the array, so there is nothing to leave.
      if (end != npos_end) {
        pos_ = end;
        return;
      }
      enter();
      while (next_element()) skip_value();
      return;
    }
    case Token::Object:
      enter();
      while (next_key()) skip_value();
      return;
    case Token::Invalid:
    case Token::End:
      break;
  }
  fail_peeked(Kind::ExpectedValue);
}

namespace {

// Gathers an object's members as read, straight into the object the reader returns. A repeated
// key overwrites the value at the key's first position; small objects find repeats by a scan,
// large ones through an index.
class MemberCollector {
 public:
  void add(std::string key, Value value) {
    // An empty index means the object is still small enough to scan. For {"a":1,"b":2,"a":3} the
    // scan finds the first a, and the result is a = 3, then b = 2.
    if (index_.empty()) {
      for (auto& m : object_)
        if (m.first == key) {
          m.second = std::move(value);
          return;
        }
      // Most objects read hold a few members: one allocation serves them.
      if (object_.empty()) object_.reserve(kFirstCapacity);
      object_.push_back(std::move(key), std::move(value));
      // Indexes all members at once on reaching the limit; from then on each new key is added to
      // both, so index and object stay in step.
      if (object_.size() == kIndexFrom) {
        std::size_t i = 0;
        for (const auto& m : object_) index_.emplace(m.first, i++);
      }
      return;
    }
    // The key is passed as an lvalue and copied into the index, so it can still be moved into the
    // object below. The size before the append is the position the new member will get.
    auto [it, inserted] = index_.try_emplace(key, object_.size());
    if (!inserted) {
      object_.begin()[static_cast<std::ptrdiff_t>(it->second)].second = std::move(value);
      return;
    }
    object_.push_back(std::move(key), std::move(value));
  }

  // Leaves the collector spent: the index would still name positions in an object that has been
  // moved away.
  Object take() { return std::move(object_); }

 private:
  static constexpr std::size_t kFirstCapacity = 4;
  static constexpr std::size_t kIndexFrom = 16;
  Object object_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

Value Reader::read_value() {
  switch (peek_value()) {
    case Token::Null:
      ++pos_;
      parse_ident("ull");
      return Value(nullptr);
    case Token::Bool:
      return Value(read_bool());
    case Token::Number:
      // Keeps the number's text as written, so nothing is rounded or refused for its range here.
      return Value(Number{std::string(scan_number().text)});
    case Token::String:
      return Value(std::string(parse_string()));
    case Token::Array: {
      enter();
      Array array;
      while (next_element()) array.push_back(read_value());
      return Value(std::move(array));
    }
    case Token::Object: {
      enter();
      MemberCollector members;
      while (auto key = next_key()) {
        // The key view dies with the next read; keep it first.
        std::string k(*key);
        Value value = read_value();
        members.add(std::move(k), std::move(value));
      }
      return Value(members.take());
    }
    case Token::Invalid:
    case Token::End:
      break;
  }
  fail_peeked(Kind::ExpectedValue);
}

// Reads exactly one value with the reader's default options; anything but whitespace behind it is
// an error.
Value parse(std::string_view text) {
  Reader reader(text);
  Value value = reader.read_value();
  reader.finish();
  return value;
}

Value parse_bytes(std::string_view bytes) {
  // The check runs on strings and keys, which is enough for the whole text: outside a string a
  // non-ASCII byte fits no token and is refused anyway.
  Reader reader(bytes, ReaderOptions{.check_utf8 = true});
  Value value = reader.read_value();
  reader.finish();
  return value;
}

Value parse_bytes(std::span<const std::uint8_t> bytes) {
  return parse_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace fenra::base::json
