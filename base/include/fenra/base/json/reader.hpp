#pragma once

// The one JSON reader of the system: a one-pass pull reader over text held in memory.
//
// Record readers walk their field tables on top of it without building a tree; free JSON values
// are read into a Value. All reads share one tokenizer, so a document fails with the same text
// and position whichever way it is read.
//
// Positions. Every failure carries " at line L column C": L counts from 1, C counts the bytes of
// line L that the reader had consumed when the failure arose, counting the offending byte when
// there is one. So a stray byte is reported at its own 1-based column (`{"a" 1}` fails "expected
// `:`" at column 6, the `1`), the end of input at the last column (`[1,2` at column 4, an empty
// text at column 0), a string with malformed UTF-8 after its closing quote. A caller's refusal
// (Reader::error, invalid_type) stands where the reader stands: just after a refused key or
// scalar, just after the closing brace of an object found lacking, and before the opening
// bracket or brace of an array or object of the wrong kind. A newline inside the consumed span
// moves the position to the next line, column 0.
//
// Nesting budget: each object or array entered, at any depth and whatever reads it, takes one of
// kDepthBudget units and returns it on leaving; entering with one unit left fails "recursion
// limit exceeded", so at most kDepthBudget - 1 levels are open at once.
//
// A Reader is a cursor over borrowed text: the text must outlive it, and one thread uses it.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::base::json {

class ParseError : public base::Error {
 public:
  enum class Kind {
    EofWhileParsingValue,
    EofWhileParsingObject,
    EofWhileParsingList,
    EofWhileParsingString,
    ExpectedColon,
    ExpectedObjectCommaOrEnd,
    ExpectedListCommaOrEnd,
    ExpectedValue,
    ExpectedIdent,
    KeyMustBeAString,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    LoneLeadingSurrogateInHexEscape,
    UnexpectedEndOfHexEscape,
    TrailingComma,
    TrailingCharacters,
    RecursionLimitExceeded,
    // A well-formed value of the wrong kind ("invalid type: ...").
    InvalidType,
    // A value of the right kind outside what the target takes ("invalid value: ...").
    InvalidValue,
    // Raised by a caller through Reader::error ("missing field `x`", "unknown variant ...").
    Custom,
  };

  // The fixed text of a syntax kind, e.g. "expected `,` or `}`"; empty for the last three.
  static std::string_view text_of(Kind kind) noexcept;

  ParseError(Kind kind, std::string text, std::size_t line, std::size_t column);

  Kind kind() const noexcept { return kind_; }
  // The bare text without the position. Hides base::Error::message(), which (like what()) is the
  // full display text "<text> at line L column C".
  const std::string& message() const noexcept { return text_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  Kind kind_;
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

struct ReaderOptions {
  // Reading bytes from outside: every string, keys included, must be valid UTF-8, else the read
  // fails "invalid unicode code point". Off for text the caller already holds as valid UTF-8.
  bool check_utf8 = false;
};

// What the next value is, told from its first byte alone.
enum class Token : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view input, ReaderOptions options = {});
  // A string that ends with the statement would leave the reader viewing freed bytes: hold the
  // text in a variable that outlives the reader.
  template <class Text>
    requires std::same_as<std::remove_const_t<Text>, std::string>
  Reader(Text&& input, ReaderOptions options = {}) = delete;

  // Skips whitespace (space, tab, LF, CR) and classifies what follows; End at the end of input.
  // Throws only when the pending `:` after a key is missing.
  Token peek();
  // As peek(), but the end of input fails "EOF while parsing a value".
  Token peek_value();

  // Objects. begin_object() enters one; when the next value is something else it fails
  // "invalid type: <found>, expected <expected>". next_key() returns each key in turn and,
  // after the closing brace (consumed), nullopt. The `:` is read by whatever reads the value,
  // so a caller refusing a key (a duplicate, say) reports the position just after the key.
  // Exactly one value read (read_*, skip_value, begin_*) must follow each key.
  void begin_object(std::string_view expected = "a map");
  std::optional<std::string_view> next_key();

  // Arrays. next_element() is true when an element follows and false after the closing bracket
  // (consumed). A caller reading a fixed number of elements that has read them all, without
  // seeing the bracket, calls end_array(): a further element fails "trailing characters".
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  void end_array();

  // Scalars. Each fails "invalid type: <found>, expected <expected>" on another kind of value.
  // Views stay valid until the next read.
  std::string_view read_string_view(std::string_view expected = "a string");
  std::string read_string(std::string_view expected = "a string") {
    return std::string(read_string_view(expected));
  }
  bool read_bool(std::string_view expected = "a boolean");
  // Reads a null and returns true when one comes next; otherwise reads nothing.
  bool take_null();
  // The number's exact text as written.
  std::string_view read_number_text(std::string_view expected = "a number");
  // Any number, as the nearest double; one beyond the double range fails "number out of range".
  double read_f64(std::string_view expected = "f64");
  // An integer of exactly this type (std::uint8_t ... std::int64_t). A number with a fraction or
  // an exponent fails "invalid type: floating point `1.5`, expected u8"; one outside the type's
  // range "invalid value: integer `300`, expected u8".
  template <typename Int>
  Int read_integer();

  // Reads and drops any value, checking it as strictly as any other read.
  void skip_value();

  // A fast path for the long integer arrays that carry bytes (a chunk of a blob is one). It
  // takes only the compact form: '[', integers 0-255 written without sign, leading zero,
  // fraction or exponent, ',' between them and no whitespace, ']'. On that form it reads what
  // begin_array, next_element and read_integer<std::uint8_t> would; on anything else it reads
  // nothing, leaves `out` empty and returns false, and the caller takes the general reads, which
  // then say what is wrong.
  bool try_read_byte_array(std::vector<std::uint8_t>& out);
  // Reads any value into a tree: members in the order read, a repeated key keeping its last
  // value at its first position, numbers with their exact text.
  Value read_value();

  // The end of a whole document: only whitespace may follow, else "trailing characters".
  void finish();

  // Describes the next value as the "invalid type" texts name it: null, boolean `true`,
  // integer `5`, floating point `1.5`, string "text", sequence, map. A scalar is read; an array or
  // object is not entered. A malformed scalar fails with its syntax error instead.
  std::string describe_next();
  // "invalid type: <found>, expected <expected>" at the position just after the offending value,
  // for the caller to throw. May itself throw the syntax error of a malformed value.
  [[nodiscard]] ParseError invalid_type(std::string_view expected);
  // A caller's own failure ("missing field `x`", "unknown variant ...") at the current position.
  [[nodiscard]] ParseError error(std::string text) const;

  std::size_t offset() const noexcept { return pos_; }
  std::size_t line() const noexcept;
  std::size_t column() const noexcept;

 private:
  [[noreturn]] void fail_at(std::size_t offset, ParseError::Kind kind) const;
  [[noreturn]] void fail_here(ParseError::Kind kind) const { fail_at(pos_, kind); }
  [[noreturn]] void fail_peeked(ParseError::Kind kind) const;
  ParseError make_error(std::size_t offset, ParseError::Kind kind, std::string text) const;

  void settle_colon();
  bool skip_whitespace();  // true when a byte follows
  void enter();
  void leave() noexcept { ++remaining_depth_; }
  bool& first_in_container() noexcept { return first_[kDepthBudget - remaining_depth_]; }

  std::string_view parse_string();
  void parse_escape();
  std::uint16_t parse_hex4();
  void parse_ident(std::string_view rest);
  struct NumberText {
    std::string_view text;
    bool integral;  // no fraction and no exponent
  };
  NumberText scan_number();
  // The compact integer array at pos_ (see try_read_byte_array): its end, or npos. Each value
  // goes to `each` when it is given; `byte_range` refuses values above 255.
  template <typename Each>
  std::size_t compact_integer_array_end(bool byte_range, Each&& each) const;
  double number_to_double(std::string_view text) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  bool check_utf8_;
  bool pending_colon_ = false;
  int remaining_depth_ = kDepthBudget;
  // Per open container: no element or member has been read yet (decides whether a comma is due).
  std::array<bool, kDepthBudget> first_{};
  std::string scratch_;  // unescaped string text when the input's own bytes cannot be lent
};

extern template std::uint8_t Reader::read_integer<std::uint8_t>();
extern template std::uint16_t Reader::read_integer<std::uint16_t>();
extern template std::uint32_t Reader::read_integer<std::uint32_t>();
extern template std::uint64_t Reader::read_integer<std::uint64_t>();
extern template std::int8_t Reader::read_integer<std::int8_t>();
extern template std::int16_t Reader::read_integer<std::int16_t>();
extern template std::int32_t Reader::read_integer<std::int32_t>();
extern template std::int64_t Reader::read_integer<std::int64_t>();

// A whole document from text already known to be UTF-8.
Value parse(std::string_view text);
// A whole document from outside bytes; strings are checked to be UTF-8.
Value parse_bytes(std::span<const std::uint8_t> bytes);
Value parse_bytes(std::string_view bytes);

}  // namespace fenra::base::json
