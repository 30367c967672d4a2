/*
 * Checks a pull-style JSON reader and the tree parser next to it, comparing accepted values and,
 * for refused input, the exact error text with its line and column. Most tests funnel a read
 * through a helper that turns the thrown ParseError into a string, so one comparison covers kind
 * of failure, wording and position. The same input is often sent down two routes, such as tree
 * against skip or one-pass against element reads, and the results must match. Direct reader use
 * follows a fixed order: open a container, ask for the next key or element, consume its value,
 * then finish the document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::base::json {
namespace {

// Runs `read` and returns the full display text of the ParseError it throws.
std::string failure_of(const std::function<void()>& read) {
  try {
    // Only a ParseError is turned into text; an exception of another type passes through and fails
    // the calling test. A read that completes yields the marker "(no error)", which tables use as
    // the expected text for accepted input.
    read();
  } catch (const ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

// The parsed value is dropped, so accepted input shows up only as "(no error)".
std::string parse_failure(std::string_view text) {
  return failure_of([&] { parse(text); });
}

// Same as parse_failure but through parse_bytes, the entry that also refuses malformed UTF-8 in
// strings.
std::string parse_bytes_failure(std::string_view bytes) {
  return failure_of([&] { parse_bytes(bytes); });
}

// Both views point at string literals, which live for the whole program, so the tables can be
// constexpr and hold no storage of their own.
struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

// One line per rule of the tokenizer; the column is the byte of the line the reader had consumed,
// the offending byte included.
constexpr ErrorCase kSyntaxErrors[] = {
    // values
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"x", "expected value at line 1 column 1"},
    {"]", "expected value at line 1 column 1"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulL", "expected ident at line 1 column 4"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"True", "expected value at line 1 column 1"},
    // objects
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    // arrays
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 , ]", "trailing comma at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[,1]", "expected value at line 1 column 2"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    // strings
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\", "EOF while parsing a string at line 1 column 2"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    // numbers
    {"-", "invalid number at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"[-]", "invalid number at line 1 column 3"},
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.a", "invalid number at line 1 column 3"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"[1e]", "invalid number at line 1 column 4"},
    // the whole document
    {"1 x", "trailing characters at line 1 column 3"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"nullnull", "trailing characters at line 1 column 5"},
    {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
    {"[\r\n1\r\n2]", "expected `,` or `]` at line 3 column 1"},
};

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
  // Each input goes through two routes that must give the same text: building a tree, and skipping
  // the value.
  for (const ErrorCase& c : kSyntaxErrors) {
    EXPECT_EQ(parse_failure(c.input), c.expected) << "input: " << c.input;
    // Skipping checks as strictly as building a tree.
    EXPECT_EQ(failure_of([&] {
                Reader r(c.input);
                r.skip_value();
                // Without finish() the inputs whose first value is complete, such as "1 x" or "{}
                // {}", would report no error here, because the fault lies after the value that
                // skip_value steps over.
                r.finish();
              }),
              c.expected)
        << "skipping: " << c.input;
  }
}

// Long compact integer arrays are stepped over a block at a time: an element that ends the run
// (or is not JSON) at any alignment across block boundaries is refused or taken exactly as the
// tree reads it, with the same text and position.
TEST(JsonReader, SkippedIntegerRunsAgreeWithTheTreeAtEveryAlignment) {
  // Elements that differ from a plain run of short integers: leading zeros, signs, a 22-digit
  // number that exceeds 64 bits, a fraction, a cut exponent, leading whitespace, and other kinds
  // of value. The empty string leaves two commas side by side, or a comma right after the bracket
  // when nothing precedes it.
  const std::string odd_ones[] = {"0", "01", "00", "-3", "-", "1234567890123456789012", "1.5",
                                  "1e", "", " 4", "x", "[]", "\"s\""};
  for (const std::string& odd : odd_ones) {
    for (std::size_t before = 0; before < 36; ++before) {
      std::string text = "{\"a\":[";
      // Elements of four bytes ("255,") and two bytes ("7,") are mixed so that the odd element
      // starts at varying offsets. The prefix takes 6 bytes and every three elements add 8, so the
      // start moves from 6 with nothing before it to 100 with 35 elements before it.
      for (std::size_t i = 0; i < before; ++i) text += i % 3 == 0 ? "255," : "7,";
      text += odd;
      // Forty more bytes of valid elements follow, so the odd element sits inside a run and not at
      // its end. The member "b" after the array then shows whether the reader left the array at
      // the right byte.
      for (std::size_t i = 0; i < 20; ++i) text += ",0";
      text += "],\"b\":1}";
      SCOPED_TRACE(text);
      // Accepted elements are compared too: both sides then give "(no error)".
      EXPECT_EQ(failure_of([&] {
                  Reader r(text);
                  r.skip_value();
                  r.finish();
                }),
                parse_failure(text));
    }
  }
}

TEST(JsonReader, ParseErrorSplitsTextAndPosition) {
  try {
    // The brace is the third byte of the second line, after two spaces, so the position must count
    // from the last newline and not from the start of the text.
    parse("{\"a\":1,\n  }");
    FAIL() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind(), ParseError::Kind::TrailingComma);
    EXPECT_EQ(e.message(), "trailing comma");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 3u);
    EXPECT_STREQ(e.what(), "trailing comma at line 2 column 3");
    // The same object answers differently by static type: through ParseError, message() is the
    // bare text, while through base::Error it carries the position as well. Code that catches the
    // base type and code that catches ParseError therefore print different strings from the same
    // call.
    const base::Error& as_base = e;
    EXPECT_EQ(as_base.message(), "trailing comma at line 2 column 3");
  }
}

TEST(JsonReader, WhitespaceAroundTheDocumentIsAllowed) {
  EXPECT_EQ(parse(" \t\r\n[ 1 , { \"a\" : null } ]\n\t "),
            Value(Array{Value(Number{"1"}), Value(Object{{"a", nullptr}})}));
  EXPECT_EQ(parse("\"x\" \n"), Value("x"));
  // Only the four JSON whitespace bytes count.
  EXPECT_EQ(parse_failure("1\v"), "trailing characters at line 1 column 2");
  // A form feed before the document is taken as the start of a value, so the message differs from
  // that for a vertical tab after it, which counts as trailing input.
  EXPECT_EQ(parse_failure("\f1"), "expected value at line 1 column 1");
}

// Builds `depth` containers inside one another around `inner`. An object level writes five bytes,
// `{"k":`, so nested(2, '{', '}') gives {"k":{"k":0}}, while nested(2, '[', ']') gives [[]]. Tests
// that compute error columns depend on these widths.
std::string nested(int depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  if (open == '{') {
    s += inner.empty() ? "0" : inner;  // an object member needs a value
  } else {
    s += inner;
  }
  s.append(depth, close);
  return s;
}

// The limit is reached on opening level 128, and the error stands on that opening byte, for tree
// building and for skipping alike.
TEST(JsonReader, NestingBudgetAllows127OpenLevels) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    SCOPED_TRACE(std::string(1, open));
    EXPECT_NO_THROW(parse(nested(127, open, close)));
    std::string deep = nested(128, open, close);
    // For arrays the 128th bracket is byte 128. For objects 127 full levels of five bytes come
    // first, so the 128th brace is byte 127 * 5 + 1 = 636, which is what 128 * 5 - 4 gives.
    std::string expected = "recursion limit exceeded at line 1 column " +
                           std::to_string(open == '[' ? 128 : 128 * 5 - 4);
    EXPECT_EQ(parse_failure(deep), expected);
    EXPECT_EQ(failure_of([&] { Reader(deep).skip_value(); }), expected);
  }
  // Mixed kinds share the one budget, and leaving a level gives its unit back.
  std::string mixed;
  // Each round opens an array and an object, so 63 rounds make 126 levels and the innermost "[]"
  // makes 127.
  for (int i = 0; i < 63; ++i) mixed += "[{\"k\":";
  mixed += "[]";
  for (int i = 0; i < 63; ++i) mixed += "}]";
  EXPECT_NO_THROW(parse(mixed));  // 127 levels
  // Two siblings of 126 levels stand inside one outer array. Each reaches 127 in total, so the
  // second one fits only if the first returned all its levels on closing.
  EXPECT_NO_THROW(parse("[" + nested(126, '[', ']') + "," + nested(126, '[', ']') + "]"));
  // One more bracket around the 127 levels goes over the limit. The 24 characters kept are exactly
  // the message without its position.
  EXPECT_EQ(parse_failure("[" + mixed + "]").substr(0, 24), "recursion limit exceeded");
}

// Levels opened by begin_object draw on the same budget as those read_value opens itself, so a
// caller can't gain depth by walking the outer layers by hand.
TEST(JsonReader, NestingBudgetCountsLevelsAReaderEntersItself) {
  // A record reader holding its own object open: a free value inside may use what is left.
  std::string doc = "{\"free\":" + nested(126, '[', ']') + "}";
  Reader ok(doc);
  ok.begin_object();
  ASSERT_EQ(ok.next_key(), "free");
  EXPECT_NO_THROW(ok.read_value());
  EXPECT_FALSE(ok.next_key().has_value());
  ok.finish();

  std::string too_deep = "{\"free\":" + nested(127, '[', ']') + "}";
  Reader bad(too_deep);
  bad.begin_object();
  bad.next_key();
  // The prefix `{"free":` takes 8 bytes and the object uses one level, so the 127th bracket of the
  // value is level 128, at column 8 + 127 = 135.
  EXPECT_EQ(failure_of([&] { bad.read_value(); }), "recursion limit exceeded at line 1 column 135");
}

TEST(JsonReader, ByteReaderRefusesMalformedUtf8InAnyString) {
  struct Case {
    std::string_view name;
    std::string_view bytes;  // string content
  };
  // The cut sequences are followed directly by the closing quote. The reader must still end the
  // string at that quote and not take it as a missing continuation byte, which the expected column
  // confirms.
  constexpr Case kMalformed[] = {
      {"overlong two-byte", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lone continuation", "a\x80"},
      {"cut two-byte", "\xC3"},
      {"cut three-byte", "\xE2\x82"},
      {"cut four-byte", "\xF0\x9F\x98"},
      {"lead then ASCII", "\xE2(x"},
      {"byte FF", "\xFF"},
  };
  for (const Case& c : kMalformed) {
    SCOPED_TRACE(c.name);
    std::string value = "[\"" + std::string(c.bytes) + "\"]";
    // Two bytes come before the content in both the array and the key form, and the closing quote
    // adds one. For the two bytes C0 AF the column is 2 + 2 + 1 = 5. The error is thus placed at
    // the end of the string and not at the bad byte.
    std::string column = std::to_string(c.bytes.size() + 3);  // just after the closing quote
    EXPECT_EQ(parse_bytes_failure(value), "invalid unicode code point at line 1 column " + column);
    std::string key = "{\"" + std::string(c.bytes) + "\":1}";
    EXPECT_EQ(parse_bytes_failure(key), "invalid unicode code point at line 1 column " + column);
    std::string skipped = "{\"k\":[\"" + std::string(c.bytes) + "\"]}";
    // Skipping builds no string but must still check the bytes when check_utf8 is set. The longer
    // prefix shifts the column, so only the first 26 characters, the message itself, are compared.
    EXPECT_EQ(failure_of([&] {
                Reader r(skipped, ReaderOptions{.check_utf8 = true});
                r.skip_value();
              }).substr(0, 26),
              "invalid unicode code point");
    // The text reader takes its input as valid and keeps the bytes as they are.
    EXPECT_EQ(parse(value), Value(Array{Value(std::string(c.bytes))}));
  }
  // Escapes are resolved before the check and never make malformed text.
  std::string good = "\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u00e9\xF4\x8F\xBF\xBF\"";
  // Covers raw characters of two, three and four bytes, an escape that becomes C3 A9, and F4 8F BF
  // BF, the encoding of U+10FFFF, the highest code point that must still pass.
  EXPECT_EQ(parse_bytes(good),
            Value("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xF4\x8F\xBF\xBF"));
  // The array has no terminating zero, so the span's length of four must be what bounds the read.
  const std::uint8_t raw[] = {'"', 0xC3, 0xA9, '"'};
  EXPECT_EQ(parse_bytes(std::span<const std::uint8_t>(raw)), Value("\xC3\xA9"));
}

TEST(JsonReader, EscapesAreResolved) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {R"("\"\\\/")", "\"\\/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("a\u0041\u00e9\u20AC")", "aA\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("x\u0000y")", std::string_view("x\0y", 3)},
      {R"("é€😀")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("")", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parse(c.json), Value(std::string(c.text))) << c.json;
    EXPECT_EQ(parse_bytes(c.json), Value(std::string(c.text))) << c.json;
  }
  // Keys are strings like any other.
  Value v = parse(R"({"a\nb":1,"\u00e9":2})");
  ASSERT_TRUE(v.is_object());
  // Members are looked up by the resolved key, with a real newline in it, and not by the escaped
  // spelling in the source.
  EXPECT_NE(v.find("a\nb"), nullptr);
  EXPECT_NE(v.find("\xC3\xA9"), nullptr);
}

// A number in the tree holds its source text and is not converted, so "1e400" is accepted here
// although no double can hold it, and "1.50" keeps its last zero. A range check belongs to the
// typed reads.
TEST(JsonReader, NumbersKeepTheirText) {
  for (std::string_view text : {"0", "-0", "1.50", "1E3", "1e400", "-1.5E+10", "0.0e-0",
                                "123456789012345678901234567890", "1e-400", "-0.0"}) {
    Value v = parse(text);
    ASSERT_TRUE(v.is_number()) << text;
    EXPECT_EQ(v.as_number().text, text);
    // At top level the number runs to the end of the input; inside an array it is ended by the
    // bracket, which must not become part of the text.
    Value in_array = parse("[" + std::string(text) + "]");
    EXPECT_EQ(in_array.as_array().at(0).as_number().text, text);
  }
}

TEST(JsonReader, RepeatedKeyKeepsLastValueAtFirstPosition) {
  Value v = parse(R"({"a":1,"b":2,"a":{"x":true}})");
  const Object& o = v.as_object();
  // The repeated key replaces the value in place: "a" stays first although its last value came
  // after "b", and the size counts distinct keys.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second, Value(Object{{"x", true}}));
  EXPECT_EQ(o.members()[1].first, "b");

  // The same past the size where objects switch to an index.
  std::string doc = "{";
  // Writes k0 to k39 with their own numbers as values, then repeats k3 and the last key, k39. The
  // size must stay 40 with both values replaced, and the neighbour k4 must keep its 4.
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k3\":\"late\",\"k39\":null}";
  Value big_value = parse(doc);
  const Object& big = big_value.as_object();
  ASSERT_EQ(big.size(), 40u);
  EXPECT_EQ(big.members()[3].second, Value("late"));
  EXPECT_EQ(big.members()[39].second, Value(nullptr));
  EXPECT_EQ(big.members()[4].second, Value(4));
}

// ---- the pull interface, as record readers use it ----

TEST(JsonReader, WalksAnObjectAndSkipsUnknownMembers) {
  Reader r(R"( {"z":[1,{"q":[]}], "name":"n\u0041", "n":-12, "ok":true, "opt":null} )");
  std::string name;
  std::int32_t n = 0;
  bool ok = false, saw_null = false;
  // The argument is the wording used after "expected" if the next value is not an object.
  r.begin_object("struct Rec");
  // Each pass must consume exactly one value, by a typed read or a skip, before next_key is called
  // again. The empty result at the closing brace ends the loop, with the brace already read, so
  // finish() may follow directly.
  while (auto key = r.next_key()) {
    if (*key == "name") {
      name = r.read_string();
    } else if (*key == "n") {
      n = r.read_integer<std::int32_t>();
    } else if (*key == "ok") {
      ok = r.read_bool();
    } else if (*key == "opt") {
      saw_null = r.take_null();
    } else {
      // The unknown member "z" holds nested containers, so the skip must pass over all of them
      // before the next key can be found.
      r.skip_value();
    }
  }
  r.finish();
  EXPECT_EQ(name, "nA");
  EXPECT_EQ(n, -12);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(saw_null);
}

TEST(JsonReader, CallerErrorsStandWhereTheReaderStands) {
  // A refused key: just after it, before the colon.
  Reader dup(R"({"a":1,"a":2})");
  dup.begin_object();
  dup.next_key();
  dup.skip_value();
  dup.next_key();
  // error() returns the exception instead of throwing it, stamped with the reader's present
  // position. In {"a":1,"a":2} the second key ends at byte 10, and the colon has not yet been
  // counted.
  ParseError e = dup.error("duplicate field `a`");
  EXPECT_STREQ(e.what(), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(e.kind(), ParseError::Kind::Custom);
  EXPECT_EQ(e.message(), "duplicate field `a`");

  // A missing field: at the closing brace, once it is read.
  Reader missing("{\n}");
  missing.begin_object();
  EXPECT_FALSE(missing.next_key().has_value());
  EXPECT_STREQ(missing.error("missing field `x`").what(), "missing field `x` at line 2 column 1");

  // A refused value: just after it.
  Reader variant(R"(["Blue"])");
  variant.begin_array();
  ASSERT_TRUE(variant.next_element());
  EXPECT_EQ(variant.read_string(), "Blue");
  // The opening bracket is byte 1 and the string with its quotes takes bytes 2 to 7, so column 7
  // is the string's closing quote.
  EXPECT_STREQ(variant.error("unknown variant `Blue`, expected `Red`").what(),
               "unknown variant `Blue`, expected `Red` at line 1 column 7");
}

TEST(JsonReader, FixedLengthArraysMustCloseAfterTheirLastElement) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The caller takes two elements and then calls end_array, which has its own refusals: a comma
  // followed by the closing bracket is a trailing comma, while a comma followed by another element
  // or by the end of input is reported as trailing characters. In "[1,2,3]" the column is 6, the
  // byte after the comma, while in "[1,2," no such byte exists and it stays at 5.
  constexpr Case kCases[] = {
      {"[1,2]", "(no error)"},
      {"[1,2 ]", "(no error)"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1,2 x]", "trailing characters at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2,", "trailing characters at line 1 column 5"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(failure_of([&] {
                Reader r(c.input);
                r.begin_array();
                for (int i = 0; i < 2; ++i) {
                  // ASSERT_TRUE returns only from the lambda, so a failure here ends this read and
                  // the loop over the cases goes on.
                  ASSERT_TRUE(r.next_element());
                  r.read_integer<std::uint8_t>();
                }
                r.end_array();
                r.finish();
              }),
              c.expected)
        << c.input;
  }
  // An array shorter than the caller wants ends with next_element() == false.
  Reader shorter("[7]");
  shorter.begin_array();
  ASSERT_TRUE(shorter.next_element());
  EXPECT_EQ(shorter.read_integer<std::uint64_t>(), 7u);
  // The false result also consumes the closing bracket, which is why finish() succeeds without a
  // call to end_array.
  EXPECT_FALSE(shorter.next_element());
  shorter.finish();
}

TEST(JsonReader, InvalidTypeNamesWhatItFound) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // A scalar is read in full before it is named, so the column lies after it. An array or object
  // is named without being entered, so the column is the count of bytes before its bracket: 0 for
  // "[1]", 1 for " {". Malformed input keeps its syntax error, and 1e400 gives a range error in
  // place of a type error. Floating point values are shown converted and without an exponent, so
  // 1E3 appears as 1000.0.
  constexpr Case kCases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {" false ", "invalid type: boolean `false`, expected a string at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"1E3", "invalid type: floating point `1000.0`, expected a string at line 1 column 3"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected a string at line 1 column 4"},
      {"-0.0", "invalid type: floating point `-0.0`, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {" {\"a\":1}", "invalid type: map, expected a string at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tx", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(failure_of([&] { Reader(c.input).read_string(); }), c.expected) << c.input;
  }
  // Found strings are quoted, with quote, backslash and control characters escaped.
  EXPECT_EQ(failure_of([] { Reader(R"("a\"b\\c\n\t\u0001\u007f\u0085é")").read_bool(); }),
            "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\\u{85}\xC3\xA9\", expected a "
            "boolean at line 1 column 33");
  EXPECT_EQ(failure_of([] { Reader("\"x\"").begin_array(); }),
            "invalid type: string \"x\", expected a sequence at line 1 column 3");
  EXPECT_EQ(failure_of([] { Reader("[]").begin_object("struct KeyRecord"); }),
            "invalid type: sequence, expected struct KeyRecord at line 1 column 0");
  Reader r("[true]");
  EXPECT_EQ(r.describe_next(), "sequence");  // not entered
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  // For a scalar, describe_next reads the value while describing it: the next call to next_element
  // finds the closing bracket and returns false. For the array above it only looked, so
  // begin_array could still open it.
  EXPECT_EQ(r.describe_next(), "boolean `true`");
  EXPECT_FALSE(r.next_element());
}

template <typename Int>
std::string read_as(std::string_view text) {
  return failure_of([&] {
    Reader r(text);
    Int v = r.read_integer<Int>();
    r.finish();
    throw r.error("= " + std::to_string(v));
  });
}

// Tests values at and just past the limits of several widths. An integer that does not fit is an
// invalid value, quoted with its original digits even beyond 64 bits, while a number with a
// fraction or exponent is an invalid type even when it is whole, as with 1.0 and 1e2. Unsigned
// types accept "-0" as 0.
TEST(JsonReader, IntegersAreReadAtTheirWidth) {
  EXPECT_EQ(read_as<std::uint8_t>("255"), "= 255 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint8_t>("256"),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint8_t>("300"),
            "invalid value: integer `300`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint8_t>("-1"),
            "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(read_as<std::uint16_t>("65535"), "= 65535 at line 1 column 5");
  EXPECT_EQ(read_as<std::uint16_t>("65536"),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_as<std::uint32_t>("4294967295"), "= 4294967295 at line 1 column 10");
  EXPECT_EQ(read_as<std::uint32_t>("1.0"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint32_t>("1e2"),
            "invalid type: floating point `100.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint32_t>("\"5\""),
            "invalid type: string \"5\", expected u32 at line 1 column 3");
  EXPECT_EQ(read_as<std::uint32_t>("1e999"), "number out of range at line 1 column 5");
  EXPECT_EQ(read_as<std::uint64_t>("18446744073709551615"),
            "= 18446744073709551615 at line 1 column 20");
  EXPECT_EQ(read_as<std::uint64_t>("18446744073709551616"),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_as<std::uint64_t>("-0"), "= 0 at line 1 column 2");
  EXPECT_EQ(read_as<std::int8_t>("-128"), "= -128 at line 1 column 4");
  EXPECT_EQ(read_as<std::int8_t>("-129"),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_as<std::int8_t>("128"),
            "invalid value: integer `128`, expected i8 at line 1 column 3");
  EXPECT_EQ(read_as<std::int16_t>("-32768"), "= -32768 at line 1 column 6");
  EXPECT_EQ(read_as<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_as<std::int64_t>("-9223372036854775808"),
            "= -9223372036854775808 at line 1 column 20");
  EXPECT_EQ(read_as<std::int64_t>("9223372036854775807"),
            "= 9223372036854775807 at line 1 column 19");
  EXPECT_EQ(read_as<std::int64_t>("-9223372036854775809"),
            "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20");
  EXPECT_EQ(read_as<std::int64_t>("true"),
            "invalid type: boolean `true`, expected i64 at line 1 column 4");
  EXPECT_EQ(read_as<std::int64_t>("012"), "invalid number at line 1 column 2");
}

// Numbers too small for a double become zero and are accepted, while numbers too large are
// refused.
TEST(JsonReader, FloatsTakeAnyNumberInRange) {
  auto f64 = [](std::string_view text) { return Reader(text).read_f64(); };
  EXPECT_EQ(f64("1.5"), 1.5);
  EXPECT_EQ(f64("-2"), -2.0);
  EXPECT_EQ(f64("1E3"), 1000.0);
  EXPECT_EQ(f64("1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_EQ(f64("4.9e-324"), 4.9e-324);
  EXPECT_EQ(f64("1e-400"), 0.0);
  // The sign needs its own check, because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(f64("-1e-400")));
  EXPECT_EQ(f64("0.000000000000000000000000000000000000001e-300"), 0.0);
  EXPECT_EQ(failure_of([&] { f64("1e309"); }), "number out of range at line 1 column 5");
  EXPECT_EQ(failure_of([&] { f64("-18e307"); }), "number out of range at line 1 column 7");
  EXPECT_EQ(failure_of([&] { f64(std::string(400, '9')); }),
            "number out of range at line 1 column 400");
  // Range is judged by the value and not by the digits or the exponent alone: 0.00001e314 equals
  // 1e309, which is too large, just as -18e307 is -1.8e308, slightly beyond the largest double.
  EXPECT_EQ(failure_of([&] { f64("0.00001e314"); }), "number out of range at line 1 column 11");
  EXPECT_EQ(failure_of([&] { f64("null"); }),
            "invalid type: null, expected f64 at line 1 column 4");
}

TEST(JsonReader, KeyViewSurvivesUntilTheNextRead) {
  Reader r(R"({"plain":"x","esc\u0041ped":"y"})");
  r.begin_object();
  // Each view is compared before the next read, since the reader need not keep it valid longer.
  // The first key stands in the source as it is, while the second contains an escape and so
  // differs from its source bytes.
  EXPECT_EQ(r.next_key(), "plain");
  EXPECT_EQ(r.read_string_view(), "x");
  EXPECT_EQ(r.next_key(), "escAped");
  EXPECT_EQ(r.read_string_view(), "y");
  EXPECT_FALSE(r.next_key());
  // The document is 32 bytes long and next_key has read the closing brace. On the first line,
  // offset and column are equal.
  EXPECT_EQ(r.offset(), 32u);
  EXPECT_EQ(r.line(), 1u);
  EXPECT_EQ(r.column(), 32u);
}

}  // namespace
}  // namespace fenra::base::json

namespace fenra::base::json {
namespace {

// The element-by-element reads a byte array takes without the one-pass form.
std::vector<std::uint8_t> general_byte_array(Reader& reader) {
  // Serves as the reference for the one-pass form. Errors from read_integer pass through to the
  // caller, so a partly filled vector is never returned.
  std::vector<std::uint8_t> out;
  reader.begin_array();
  while (reader.next_element()) out.push_back(reader.read_integer<std::uint8_t>());
  return out;
}

// What reading `text` inside {"b":…,"z":1} gives, bytes or the error, and where the reader
// stands after it; with the one-pass form tried first or not at all.
std::string read_member(std::string_view text, bool one_pass) {
  const std::string doc = "{\"b\":" + std::string(text) + ",\"z\":1}";
  std::string seen;
  try {
    Reader reader(doc);
    reader.begin_object();
    reader.next_key();
    std::vector<std::uint8_t> bytes;
    // When the one-pass attempt declines, it must leave the vector empty and the reader still
    // before the array, because the element reads start over on the same reader.
    if (!one_pass || !reader.try_read_byte_array(bytes)) {
      EXPECT_TRUE(bytes.empty());
      bytes = general_byte_array(reader);
    }
    for (std::uint8_t b : bytes) seen += std::to_string(b) + " ";
    // The offset is recorded before the next key is read. For "[7]" the result is "7 @8", five
    // bytes of prefix and three of array. If a later step throws, as with "[1]x", the error text
    // is added after this, so bytes, position and refusal are all compared.
    seen += "@" + std::to_string(reader.offset());
    EXPECT_EQ(reader.next_key(), "z");
  } catch (const ParseError& e) {
    seen += e.what();
  }
  return seen;
}

// Stepping over `text` inside {"b":…,"z":1}, by skipping it or by reading it into a tree (which
// takes no one-pass form): the error, or none.
std::string step_member(std::string_view text, bool skip) {
  const std::string doc = "{\"b\":" + std::string(text) + ",\"z\":1}";
  return failure_of([&] {
    Reader reader(doc);
    reader.begin_object();
    reader.next_key();
    if (skip) {
      reader.skip_value();
    } else {
      reader.read_value();
    }
    // Reading on to "z" and through to finish() catches a step that ends without an error but at
    // the wrong byte.
    EXPECT_EQ(reader.next_key(), "z") << text;
    reader.read_integer<int>();
    EXPECT_FALSE(reader.next_key().has_value());
    reader.finish();
  });
}

}  // namespace

// The one-pass form of byte arrays gives what the element reads give, bytes, position and
// every refusal, for the compact form and for each way of leaving it.
TEST(JsonReader, ByteArraysReadInOnePassAsElementByElement) {
  // Holds every byte value once, so numbers of one, two and three digits are all read. The list
  // below keeps only a view of this string, which must therefore stay alive and unchanged while
  // the loop runs.
  std::string all = "[";
  for (int v = 0; v < 256; ++v) all += (v ? "," : "") + std::to_string(v);
  all += "]";
  const std::vector<std::string_view> texts = {
      "[]", "[0]", "[7,255,0,10]", all, "[ 1,2]", "[1 ,2]", "[1,2 ]", "[01]", "[00]", "[256]",
      "[1000]", "[-1]", "[1.0]", "[1e2]", "[1,]", "[,1]", "[1,,2]", "[[1]]", "[\"1\"]", "[1",
      "[1,2", "[", "null", "{}", "\"ab\"", "[true]", "[1]x"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_member(text, true), read_member(text, false));
  }
  std::vector<std::uint8_t> out;
  Reader tail("[1,2]");
  // Matching results alone would also come from a one-pass form that always declines, so this
  // asserts that the compact form is really taken and that it consumes the closing bracket.
  ASSERT_TRUE(tail.try_read_byte_array(out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_NO_THROW(tail.finish());
  Reader refused("[1,300]");
  EXPECT_FALSE(refused.try_read_byte_array(out));
  // The vector still held 1 and 2 from the call before, so a refusal must clear old contents as
  // well as any element already read, here the 1 before 300.
  EXPECT_TRUE(out.empty());
  // The refused reader is used again and gives the ordinary error at column 6, the last digit of
  // 300, which shows that the attempt did not move it.
  EXPECT_EQ(failure_of([&] { general_byte_array(refused); }),
            "invalid value: integer `300`, expected u8 at line 1 column 6");
}

// Skipping an integer array in one pass accepts and refuses what the element skips do,
// integers of any size included, and the nesting budget still counts the array's level.
TEST(JsonReader, IntegerArraysSkipInOnePassAsElementByElement) {
  for (std::string_view text :
       {"[]", "[0,1,255,256,18446744073709551616]", "[1, 2]", "[-1,1.5,1e3]", "[01]", "[1,]",
        "[1 2]", "[1,2", "[1,[2]]", "[1,\"x\"]", "[0x1]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(step_member(text, true), step_member(text, false));
  }
  // The loop compares two results that could both be errors; this fixes that large integers are
  // accepted when skipped, without any range check.
  EXPECT_EQ(step_member("[0,256,18446744073709551616]", true), "(no error)");
  // The inner "[1]" is level 128 here and level 127 in the string below, so an integer array
  // skipped in one pass must still count as a level.
  const std::string deep = std::string(127, '[') + "[1]" + std::string(127, ']');
  EXPECT_EQ(failure_of([&] { Reader(deep).skip_value(); }),
            "recursion limit exceeded at line 1 column 128");
  const std::string fits = std::string(126, '[') + "[1]" + std::string(126, ']');
  EXPECT_EQ(failure_of([&] { Reader(fits).skip_value(); }), "(no error)");
}

}  // namespace fenra::base::json
