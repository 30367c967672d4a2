// The generic record walk, on small records that use every presence rule and every kind.

#include "fenra/codecs/codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

// With three enumerators a refused word is answered by "expected one of `red`, `green`, `blue`".
// Two are joined by "or", as in "expected `left` or `right`", and a single one is named alone, so
// the four enums together cover each wording.
enum class Color { red, green, blue };
enum class Pair { left, right };
enum class Single { only };
enum class Shape { circle, square };

// These tables are explicit specializations of a variable template in this namespace, so they
// cannot sit in the unnamed namespace that holds the records, and each has to appear before the
// first use that would instantiate it. The external form reads both "green" and {"blue":null}, but
// is written as the plain word.
template <>
inline constexpr auto enum_words<Color> =
    word_table<Color>("Color", EnumForm::external,
                      {{Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"}});
// The bare form takes a string only. An object such as {"left":null}, whose shape the external
// form accepts, is refused here as a map.
template <>
inline constexpr auto enum_words<Pair> =
    word_table<Pair>("Pair", EnumForm::bare, {{Pair::left, "left"}, {Pair::right, "right"}});
template <>
inline constexpr auto enum_words<Single> = word_table<Single>("Single", EnumForm::bare,
                                                              {{Single::only, "only"}});
// The internal form keeps the word inside an object, under the member named by the last argument,
// so square is written {"kind":"square"}. A plain string is refused, and other members beside the
// tag are skipped on reading.
template <>
inline constexpr auto enum_words<Shape> = word_table<Shape>(
    "Shape", EnumForm::internal, {{Shape::circle, "circle"}, {Shape::square, "square"}}, "kind");

namespace {

namespace json = base::json;

struct Inner {
  std::string name;
  std::optional<std::uint8_t> level;
  bool operator==(const Inner&) const = default;
};

// Positions 1 and 2 are optional and 3 required, so the array form's invalid length can name a
// position beyond the elements given.
struct Probe {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::int32_t> score;
  // The field's type sets the accepted range: 65535 reads, 65536 and -1 are invalid values, and
  // 1.5 is an invalid type.
  std::uint16_t count = 0;
  std::vector<std::string> tags;
  std::vector<Inner> inners;
  // A JSON null reads as no value here, not as a present null, so a null and an absent member give
  // equal records and both are left out on writing.
  std::optional<json::Value> extra;
  bool operator==(const Probe&) const = default;
};

// A single field gives the singular "with 1 element" in the length error, where the larger records
// say "elements".
struct One {
  bool flag = false;
  bool operator==(const One&) const = default;
};

// A field of every other kind.
struct Kinds {
  base::Instant at;
  json::Value free;
  double ratio = 0;
  std::map<std::string, std::int64_t> counts;
  Color color = Color::red;
  Pair pair = Pair::left;
  Single single = Single::only;
  Shape shape = Shape::circle;
  bool operator==(const Kinds&) const = default;
};

struct Tail {
  std::string id;
  std::optional<std::string> must;
  bool operator==(const Tail&) const = default;
};

}  // namespace

template <>
inline constexpr auto fields<Inner> = table<Inner>("Inner", required("name", &Inner::name),
                                                   optional_omitted("level", &Inner::level));

// The order of the entries is both the order of members in written text and the position in the
// array form: id is 0, note 1, score 2, count 3, and so on to extra at 6. Moving an entry changes
// both forms, and also which missing field is reported first.
template <>
inline constexpr auto fields<Probe> = table<Probe>("Probe", required("id", &Probe::id),
                                                   optional_omitted("note", &Probe::note),
                                                   optional_null("score", &Probe::score),
                                                   required("count", &Probe::count),
                                                   defaulted("tags", &Probe::tags),
                                                   defaulted_omitted("inners", &Probe::inners),
                                                   optional_omitted("extra", &Probe::extra));

template <>
inline constexpr auto fields<One> = table<One>("One", required("flag", &One::flag));

// All eight entries are defaulted, so a document such as {"ratio":1e2} or {"pair":"up"} exercises
// one kind without supplying the other seven members.
template <>
inline constexpr auto fields<Kinds> =
    table<Kinds>("Kinds", defaulted("at", &Kinds::at), defaulted("free", &Kinds::free),
                 defaulted("ratio", &Kinds::ratio), defaulted("counts", &Kinds::counts),
                 defaulted("color", &Kinds::color), defaulted("pair", &Kinds::pair),
                 defaulted("single", &Kinds::single), defaulted("shape", &Kinds::shape));

// in_array_required tightens the array form alone: ["a"] fails with length 1 and ["a",null] reads
// as none, while the object {"id":"a"} still reads as none.
template <>
inline constexpr auto fields<Tail> = table<Tail>("Tail", required("id", &Tail::id),
                                                 in_array_required(optional_omitted("must",
                                                                                    &Tail::must)));

namespace {

template <typename T>
T from_text(std::string_view text) {
  return detail::read_document(text, fields<T>, false);
}
// The last argument is the one difference from from_text. Malformed UTF-8 is expected to be
// refused on this path, in the keys of unknown members as well as in values.
template <typename T>
T from_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<T>, true);
}
// The tree is parsed by the caller, so syntax errors surface there, and the positions in the text
// are gone by the time this runs.
template <typename T>
T from_value(const json::Value& value) {
  return detail::read_tree(value, fields<T>);
}
template <typename T>
std::string to_text(const T& record) {
  std::string out;
  detail::write_record(fields<T>, record, out);
  return out;
}
// Objects in the tree come out in key order, whereas to_text follows the field table. The two
// outputs of one record can therefore differ in member order although both read back as an equal
// record.
template <typename T>
json::Value to_value(const T& record) {
  return detail::record_value(fields<T>, record);
}

// The display text of the failure, or "" when the read succeeds.
template <typename T>
std::string text_error(std::string_view text) {
  // Only ParseError becomes text; any other exception leaves the helper and fails the calling
  // test. Since an empty string stands for success, accepted and refused inputs can share one
  // table.
  try {
    from_text<T>(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}
template <typename T>
std::string value_error(const json::Value& value) {
  // Reading a tree fails with ValueReadError, not ParseError. The argument is parsed before this
  // function is entered, so a syntax fault in a case's input is not caught here and would end the
  // test.
  try {
    from_value<T>(value);
  } catch (const ValueReadError& e) {
    return e.what();
  }
  return "";
}

// ---- presence and the object form ----

TEST(RecordCodec, ObjectFormPresenceOnReadingAndWriting) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      // Absent optionals are none; the null-when-none one is written as null; the defaulted
      // list is written although empty; the defaulted-omitted one is left out.
      {R"({"id":"a","count":1})", R"({"id":"a","score":null,"count":1,"tags":[]})"},
      // Null reads as none for both optionals.
      {R"({"id":"a","note":null,"score":null,"count":1,"extra":null})",
       R"({"id":"a","score":null,"count":1,"tags":[]})"},
      // Any member order; unknown members of every type skipped, nested ones included.
      {R"({"zz":{"a":[1,{"b":null}]},"count":2,"u1":null,"u2":true,"u3":-1.5e3,"u4":"s",)"
       R"("u5":[],"tags":["x","y"],"id":"b","note":"n","score":-7,"inners":[{"name":"i"}]})",
       R"({"id":"b","note":"n","score":-7,"count":2,"tags":["x","y"],"inners":[{"name":"i"}]})"},
      // Keys are compared exactly: "ID" is an unknown member.
      {R"({"ID":1,"id":"c","count":65535,"extra":{"b":1,"a":[1.0,-0,1E3]}})",
       R"({"id":"c","score":null,"count":65535,"tags":[],"extra":{"a":[1.0,-0,1E3],"b":1}})"},
      // Escapes resolved on reading, and written only where JSON needs them.
      {R"({"id":"q\"\\\/\u00e9\u0001\n","count":0})",
       "{\"id\":\"q\\\"\\\\/\xc3\xa9\\u0001\\n\",\"score\":null,\"count\":0,\"tags\":[]}"},
  };
  // The written text is compared with a fixed string as well as read back, because a reader and a
  // writer that shared a mistake would still round-trip. The last check sends the same input
  // through the tree and needs the same record from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Probe probe = from_text<Probe>(c.input);
    EXPECT_EQ(to_text(probe), c.written);
    EXPECT_EQ(from_text<Probe>(to_text(probe)), probe);
    EXPECT_EQ(from_value<Probe>(json::parse(c.input)), probe);
  }
}

// Declaration order would start with id, note, score, count; the tree gives count, extra, id,
// note, score, tags. The presence rules do not change with the order: score appears as null and
// tags as an empty list, while inners is left out.
TEST(RecordCodec, ValueWriterHasTheSameMembersInKeyOrder) {
  Probe probe = from_text<Probe>(R"({"id":"a","count":3,"note":"n","extra":{"z":1,"a":2}})");
  json::Value value = to_value(probe);
  EXPECT_EQ(json::write_compact(value),
            R"({"count":3,"extra":{"a":2,"z":1},"id":"a","note":"n","score":null,"tags":[]})");
  EXPECT_EQ(from_value<Probe>(value), probe);
}

// ---- the array form ----

TEST(RecordCodec, ArrayForm) {
  // The two forms can be mixed in one document. Here the outer record is an object while its one
  // Inner is the array ["i",3], so the form is chosen separately for each nested record.
  const Probe full = from_text<Probe>(
      R"({"id":"a","note":"n","score":5,"count":2,"tags":["t"],"inners":[["i",3]],"extra":1})");
  EXPECT_EQ(from_text<Probe>(R"(["a","n",5,2,["t"],[["i",3]],1])"), full);
  EXPECT_EQ(from_value<Probe>(json::parse(R"(["a","n",5,2,["t"],[["i",3]],1])")), full);

  // Cut after the last required field: none and defaults for the rest; null for optionals.
  const Probe cut = from_text<Probe>(R"(["a",null,null,2])");
  // The last required field is count, at position 3, so four elements are the fewest that can be
  // read. A fifth element of [] equals the default for tags and gives the same record again.
  EXPECT_EQ(cut, from_text<Probe>(R"({"id":"a","count":2})"));
  EXPECT_EQ(from_text<Probe>(R"(["a",null,null,2,[]])"), cut);
}

// ---- every error text, with its position ----

TEST(RecordCodec, ErrorTextsAndPositions) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Columns count the characters consumed on the line. A scalar of the wrong type is reported at
  // its last character: in {"id":null} the null ends at column 10. A repeated key is reported at
  // its closing quote, column 14, before the colon. For ["a"] the length is 3, the position of
  // count, and not the single element given, because note and score may be missing.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      // Missing fields: at the closing brace, the first in declaration order.
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"{\"id\":\"a\"\n}", "missing field `count` at line 2 column 1"},
      // A duplicate is refused before its value is read, even when the values would be equal.
      {R"({"id":"a","id":)", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id":"a","count":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"u":1,"u":2,"id":"a","count":1})", ""},  // unknown keys may repeat
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 21"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {R"({"id":"a","count":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"id":"a","count":1,"score":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {R"({"id":"a","count":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"id":"a","count":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"id":"a","count":1,"inners":[5]})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 31"},
      {R"({"id":"a","count":1,"inners":[{"level":1}]})",
       "missing field `name` at line 1 column 41"},
      {R"({"id":"a","count":1,"inners":[[]]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 32"},
      {R"({"id":"a","count":1,"inners":[["n",1,2]]})", "trailing characters at line 1 column 38"},
      // Syntax.
      {R"({"id":"a","count":1,})", "trailing comma at line 1 column 21"},
      {R"({"id":"a","count":1} x)", "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1}  )", ""},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a","count":1,"u":[1,2})", "expected `,` or `]` at line 1 column 29"},
      // The array form.
      {R"([])", "invalid length 0, expected struct Probe with 7 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 3, expected struct Probe with 7 elements at line 1 column 5"},
      {R"(["a",null])",
       "invalid length 3, expected struct Probe with 7 elements at line 1 column 10"},
      {R"(["a",null,null,1,[],[],null,1])", "trailing characters at line 1 column 29"},
      {R"(["a",null,null,1,])", "trailing comma at line 1 column 18"},
      {R"(["a",null,null,1)", "EOF while parsing a list at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<Probe>(c.input), c.error);
  }
  EXPECT_EQ(text_error<One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  // Here the reported length equals the number of elements given, because the first missing
  // position, 1, is itself required in this form.
  EXPECT_EQ(text_error<Tail>(R"(["a"])"),
            "invalid length 1, expected struct Tail with 2 elements at line 1 column 5");
  EXPECT_EQ(from_text<Tail>(R"(["a",null])"), (Tail{"a", std::nullopt}));
  EXPECT_EQ(from_text<Tail>(R"({"id":"a"})"), (Tail{"a", std::nullopt}));
}

// The value reader gives the text reader's texts without a position; a record array that is too
// long is an invalid length there, and a repeated key cannot arise (the tree kept the last one).
TEST(RecordCodec, ValueReaderTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // For the array that is too long, the text reader stops at the first character of the extra
  // element, column 29 in the table above. A parsed array already has a size, so this message can
  // name 8. The short array still reports 3, as it does in text.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Probe"},
      {R"({"count":1})", "missing field `id`"},
      {R"({"id":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","count":"7"})", "invalid type: string \"7\", expected u16"},
      {R"({"id":"a","count":[1]})", "invalid type: sequence, expected u16"},
      {R"({"id":{},"count":1})", "invalid type: map, expected a string"},
      {R"({"id":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"(["a"])", "invalid length 3, expected struct Probe with 7 elements"},
      {R"(["a",null,null,1,[],[],null,1])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"id":"a","id":"b","count":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(value_error<Probe>(json::parse(c.input)), c.error);
  }
  // The empty error in the table shows only that the read succeeds; this line shows which of the
  // two values was kept.
  EXPECT_EQ(from_value<Probe>(json::parse(R"({"id":"a","id":"b","count":1})")).id, "b");
}

TEST(RecordCodec, ByteReaderChecksUtf8) {
  // The byte 0xff cannot occur in UTF-8. The text is compared through message(), which leaves out
  // the position, so no column is fixed by this check.
  const std::string bad = "{\"id\":\"a\xff\",\"count\":1}";
  try {
    from_bytes<Probe>(bad);
    // Reached only when nothing was thrown. Without it, a reader that accepted the bad byte would
    // pass unnoticed.
    ADD_FAILURE() << "read";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.message(), "invalid unicode code point");
  }
  // The byte 0xc3 opens a two-byte sequence, and the quote after it is not a continuation byte.
  // The key is unknown to Probe, so the check has to cover members that are skipped too.
  const std::string bad_key = "{\"\xc3\",\"id\":\"a\",\"count\":1}";
  EXPECT_THROW(from_bytes<Probe>(bad_key), json::ParseError);
  EXPECT_EQ(from_bytes<Probe>("{\"id\":\"\xc3\xa9\",\"count\":1}").id, "\xc3\xa9");
}

// ---- nesting budget ----

TEST(RecordCodec, NestingBudgetCountsEveryLevel) {
  // The record's own brace is the first level; `extra` (a free value) and an unknown member
  // (skipped) take the rest.
  auto nested = [](const char* key, int arrays) {
    return std::string(R"({"id":"a","count":1,")") + key + "\":" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  // The free value is kept as a tree and the unknown member is thrown away, and both have to stop
  // at the same depth.
  for (const char* key : {"extra", "unknown"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text_error<Probe>(nested(key, 126)), "");  // 127 levels open
    // The record's brace plus 127 arrays makes 128 levels, one past the limit. The column depends
    // on the length of the key, so only the part before " at " is compared.
    std::string deep = nested(key, 127);
    std::string error = text_error<Probe>(deep);
    EXPECT_EQ(error.substr(0, error.find(" at ")), "recursion limit exceeded");
  }
  // Nested records and lists count too: 1 (record) + 1 (inners) + 1 (Inner) + 124 in an
  // unknown member of Inner = 127.
  auto inner = [](int arrays) {
    return std::string(R"({"id":"a","count":1,"inners":[{"name":"n","u":)") +
           std::string(arrays, '[') + std::string(arrays, ']') + "}]}";
  };
  EXPECT_EQ(text_error<Probe>(inner(124)), "");
  // One more array makes 128 levels, which shows that the list and the Inner inside it were
  // charged to the same budget.
  EXPECT_NE(text_error<Probe>(inner(125)).find("recursion limit exceeded"), std::string::npos);
}

// ---- kinds ----

TEST(RecordCodec, TimestampsReadLenientlyAndWriteInUtc) {
  struct Case {
    const char* given;
    const char* written;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .500000
  // shrinks to .500, .123400 needs six digits, and .1234567 is padded to .123456700. The offset is
  // applied, so 10:00 at +01:00 becomes 09:00Z. A space or a lowercase t or z is accepted on
  // reading but not kept.
  const Case cases[] = {
      {"2026-06-23 10:00:00+01:00", "2026-06-23T09:00:00Z"},
      {"2026-06-23T03:16:34.120Z", "2026-06-23T03:16:34.120Z"},
      {"2026-06-23T03:16:34.123400Z", "2026-06-23T03:16:34.123400Z"},
      {"2026-06-23T03:16:34.1234567Z", "2026-06-23T03:16:34.123456700Z"},
      {"2026-06-23T03:16:34.500000Z", "2026-06-23T03:16:34.500Z"},
      {"2026-06-23t03:16:34z", "2026-06-23T03:16:34Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Kinds k = from_text<Kinds>(std::string(R"({"at":")") + c.given + "\"}");
    EXPECT_EQ(json::write_compact(*to_value(k).find("at")), std::string("\"") + c.written + "\"");
  }
  EXPECT_EQ(text_error<Kinds>(R"({"at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
            "line 1 column 7");
  // A string with unusable contents is reported at its closing quote, column 18, and the message
  // has no "expected" part, unlike the wrong type above.
  EXPECT_EQ(text_error<Kinds>(R"({"at":"2026-06-23"})"),
            "premature end of input at line 1 column 18");
  EXPECT_EQ(text_error<Kinds>(R"({"at":"yesterday"})"),
            "input contains invalid characters at line 1 column 17");
  EXPECT_EQ(value_error<Kinds>(json::parse(R"({"at":"2026-06-23T00:00:00+24:00"})")),
            "input is out of range");
}

TEST(RecordCodec, FreeValuesAreKeyOrderedTreesWithExactNumbers) {
  // A repeated key is accepted inside a free value, although the record around it would refuse
  // one. Numbers keep their spelling, so 1E+3 and the trailing zero of 1.50 come back as given.
  Kinds k = from_text<Kinds>(
      R"({"free":{"purpose":"p","key_id":{"b":1.0,"a":-0.0},"algorithm":1E+3,"key_id":[1.50]}})");
  // The repeated key keeps its last value; every object comes out in key order.
  EXPECT_EQ(json::write_compact(*to_value(k).find("free")),
            R"({"algorithm":1E+3,"key_id":[1.50],"purpose":"p"})");
  std::string text = to_text(k);
  EXPECT_NE(text.find(R"("free":{"algorithm":1E+3,"key_id":[1.50],"purpose":"p"})"),
            std::string::npos);
  EXPECT_EQ(from_text<Kinds>(text), k);
}

TEST(RecordCodec, FloatsMapsAndIntegers) {
  // The first b is the lowest i64 value and has to be readable even though the later 3 replaces
  // it. The ratio is held as a double and not as its spelling, so 1e2 is written back as 100.0.
  Kinds k = from_text<Kinds>(R"({"ratio":1e2,"counts":{"b":-9223372036854775808,"a":2,"b":3}})");
  EXPECT_EQ(k.ratio, 100.0);
  EXPECT_EQ(k.counts, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 3}}));
  std::string text = to_text(k);
  EXPECT_NE(text.find(R"("ratio":100.0,"counts":{"a":2,"b":3})"), std::string::npos) << text;
  // JSON has no way to write infinity, so the member is kept and its value becomes null.
  k.ratio = std::numeric_limits<double>::infinity();
  EXPECT_NE(to_text(k).find(R"("ratio":null)"), std::string::npos);
  EXPECT_EQ(text_error<Kinds>(R"({"counts":[]})"),
            "invalid type: sequence, expected a map at line 1 column 10");
  EXPECT_EQ(text_error<Kinds>(R"({"ratio":"1"})"),
            "invalid type: string \"1\", expected f64 at line 1 column 12");
  // The number is one more than the largest i64. It counts as an integer with an invalid value and
  // is refused, not wrapped to a negative count.
  EXPECT_EQ(text_error<Kinds>(R"({"counts":{"a":9223372036854775808}})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34");
}

TEST(RecordCodec, EnumerationForms) {
  struct Case {
    const char* input;
    const char* error;
  };
  // An external object with two members is refused at the end of its second key, column 27, before
  // that key's value is read. For Shape the tag may follow other members, so its absence is known
  // only at the closing brace, column 16.
  const Case cases[] = {
      {R"({"color":"green"})", ""},
      {R"({"color":{"blue":null}})", ""},
      {R"({"color":"Green"})",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 16"},
      {R"({"color":{"blue":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 18"},
      {R"({"color":{}})", "invalid length 0, expected map with a single key at line 1 column 11"},
      {R"({"color":{"red":null,"blue":null}})",
       "invalid length 2, expected map with a single key at line 1 column 27"},
      {R"({"color":3})", "invalid type: integer `3`, expected enum Color at line 1 column 10"},
      {R"({"pair":"up"})", "unknown variant `up`, expected `left` or `right` at line 1 column 12"},
      {R"({"pair":{"left":null}})", "invalid type: map, expected enum Pair at line 1 column 8"},
      {R"({"single":"two"})", "unknown variant `two`, expected `only` at line 1 column 15"},
      {R"({"shape":{"r":1,"kind":"square"}})", ""},
      {R"({"shape":{"r":1}})", "missing field `kind` at line 1 column 16"},
      {R"({"shape":{"kind":"circle","kind":"circle"}})",
       "duplicate field `kind` at line 1 column 32"},
      {R"({"shape":{"kind":"oval"}})",
       "unknown variant `oval`, expected `circle` or `square` at line 1 column 23"},
      {R"({"shape":"circle"})",
       "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column "
       "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<Kinds>(c.input), c.error);
  }
  // The three enums that offer a choice are moved off their defaults, so a reader or writer that
  // ignored one of them would show up in the comparisons below.
  Kinds k;
  k.color = Color::blue;
  k.pair = Pair::right;
  k.shape = Shape::square;
  std::string text = to_text(k);
  EXPECT_NE(text.find(R"("color":"blue","pair":"right","single":"only","shape":{"kind":"square"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(from_text<Kinds>(text), k);
  EXPECT_EQ(from_value<Kinds>(to_value(k)), k);
}

// ---- bad input in linear time ----

TEST(RecordCodec, HugeInputsAreReadOrRefusedInLinearTime) {
  using Clock = std::chrono::steady_clock;
  const std::string big(10 * 1024 * 1024, 'x');
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += i == 0 ? "\"t\"" : ",\"t\"";
  many += "]";
  // Each generated entry ends with a comma, so id can follow directly. With 100,000 distinct
  // unknown keys, a reader that compared each key with all earlier ones would need about five
  // billion comparisons.
  std::string keys = "{";
  for (int i = 0; i < 100'000; ++i) keys += "\"k" + std::to_string(i) + "\":[],";
  keys += R"("id":"a","count":1})";

  auto start = Clock::now();
  // Comparing sizes keeps a failure message short, where comparing the strings could print
  // megabytes.
  EXPECT_EQ(from_text<Probe>(R"({"id":")" + big + R"(","count":1})").id.size(), big.size());
  EXPECT_EQ(from_text<Probe>(R"({"id":"a","count":1,"tags":)" + many + "}").tags.size(), 100'000u);
  EXPECT_EQ(from_text<Probe>(R"({"id":"a","count":1,"u":)" + many + "}").tags.size(), 0u);
  EXPECT_EQ(from_text<Probe>(keys).id, "a");
  EXPECT_EQ(
      from_text<Probe>(R"({"id":"a","count":1,"extra":)" + many + "}").extra->as_array().size(),
      100'000u);
  // Refusals: a huge string where a number belongs, a huge array where a string belongs, a
  // huge array as a record, and a duplicate after a huge member.
  EXPECT_NE(text_error<Probe>(R"({"id":"a","count":")" + big + "\"}").find("expected u16"),
            std::string::npos);
  EXPECT_NE(text_error<Probe>(R"({"id":)" + many + "}").find("invalid type: sequence"),
            std::string::npos);
  // Read as a record in array form, the first two strings fit id and note; the third meets score
  // and ends the read there.
  EXPECT_NE(text_error<Probe>(many).find("invalid type: string \"t\", expected i32"),
            std::string::npos);
  // Both id and count are missing as well, but missing fields are looked for at the closing brace,
  // so the repeated tags is reported first.
  EXPECT_NE(text_error<Probe>(R"({"tags":)" + many + R"(,"tags":[]})").find("duplicate field"),
            std::string::npos);
  // The tree holds 100,000 elements for seven fields, yet the type error at score is reported and
  // not the excess length.
  EXPECT_NE(value_error<Probe>(json::parse(many)).find("expected i32"), std::string::npos);
  // One limit covers all the reads above together with the building of their inputs. A steady
  // clock is used, so a change of the system time cannot distort the result.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace fenra::codecs
