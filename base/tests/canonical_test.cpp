/*
 * Checks, with GoogleTest, the canonical JSON writers, the in-place rewrite to RFC 8785 form and
 * the validator of timestamps and hex text. Most tests run a local table of inputs through the
 * code, where a null or empty expectation marks the odd outcome, a refusal for the writers and a
 * pass for the validator. One parsed or built value goes to several writers, so that the escaped
 * form, which keeps number texts, and the RFC 8785 form, which reformats them, are compared on the
 * same data. The committed vector file feeds both the writers and the rewrite. The validator tests
 * measure time against the fixed instant `kNow`, so results do not depend on the clock.
 */
#include "fenra/base/json/canonical.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/jcs_read_back.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"

namespace fenra::base::json {
namespace {

// Goes through `write_canonical_json`, which appends to a caller's string, so the result starts
// from an empty one. The form tests compare it with `canonical_json_unsigned`, and the two must
// agree as long as the input has no top-level signature entry.
std::string escaped(std::string_view json_text) {
  std::string out;
  write_canonical_json(out, parse(json_text));
  return out;
}

// ---- the two forms side by side ------------------------------------------------------------

struct FormCase {
  // Shown through `SCOPED_TRACE`, so a failure names its row of the table.
  const char* name;
  const char* input;
  const char* escaped;
  const char* jcs;  // nullptr: no RFC 8785 form
};

// Long integers show the path through a double: -9007199254740993 lies halfway between two doubles
// and becomes -9007199254740992, and 1234567890123456789 is written with the shortest digits that
// identify its double, padded with zeros to 1234567890123456800. Integers of up to fifteen digits
// come out unchanged. Magnitudes too large for a double are refused by the RFC 8785 form but kept
// as text by the escaped one.
TEST(CanonicalForms, EscapedAndRfc8785DifferWhereTheyShould) {
  const FormCase cases[] = {
      {"non-ASCII value", R"({"b":1,"a":"é"})", R"({"a":"\u00e9","b":1})", "{\"a\":\"é\",\"b\":1}"},
      // U+FFFF sorts first by UTF-8 bytes (EF BF BF < F0 90 80 80) but last by UTF-16 units
      // (FFFF > D800 DC00).
      {"astral vs BMP key", R"({"\ud800\udc00":1,"\uffff":2})", R"({"\uffff":2,"\ud800\udc00":1})",
       "{\"\xF0\x90\x80\x80\":1,\"\xEF\xBF\xBF\":2}"},
      {"DEL", R"(["a\u007fb"])", R"(["a\u007fb"])", "[\"a\177b\"]"},
      {"controls", R"("\u0000\u0007\b\t\n\u000b\f\r\u001f")",
       R"("\u0000\u0007\b\t\n\u000b\f\r\u001f")", R"("\u0000\u0007\b\t\n\u000b\f\r\u001f")"},
      {"quote backslash slash", R"("\"\\/")", R"("\"\\/")", R"("\"\\/")"},
      {"number text kept vs reformatted", "[1.0,-0,1E3,1.50,1e21,1e-7,0.000001]",
       "[1.0,-0,1E3,1.50,1e21,1e-7,0.000001]", "[1,0,1000,1.5,1e+21,1e-7,0.000001]"},
      {"integers: short ones as written, long ones through a double",
       "[0,-7,255,999999999999999,1234567890123456789,-9007199254740993]",
       "[0,-7,255,999999999999999,1234567890123456789,-9007199254740993]",
       "[0,-7,255,999999999999999,1234567890123456800,-9007199254740992]"},
      {"number without finite double", "[1e400]", "[1e400]", nullptr},
      {"negative overflow", "-1e400", "-1e400", nullptr},
      {"underflow reads as zero", "[1e-400,-2e-324]", "[1e-400,-2e-324]", "[0,0]"},
      {"emoji", R"("😀")", R"("\ud83d\ude00")", "\"😀\""},
      {"prefix key first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})",
       R"({"":3,"a":2,"ab":1})"},
      {"nested objects sorted", R"({"z":{"y":1,"x":[{"b":0,"a":0}]},"a":null})",
       R"({"a":null,"z":{"x":[{"a":0,"b":0}],"y":1}})",
       R"({"a":null,"z":{"x":[{"a":0,"b":0}],"y":1}})"},
      {"scalars", "true", "true", "true"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v = parse(c.input);
    EXPECT_EQ(escaped(c.input), c.escaped);
    EXPECT_EQ(canonical_json_unsigned(v), c.escaped);
    // `jcs_canonicalize` and `jcs_canonical_bytes` must give the same bytes on success. On refusal
    // their kinds and texts differ, which `JcsFailureTexts` pins down, so here the exception type
    // is enough.
    if (c.jcs != nullptr) {
      EXPECT_EQ(jcs_canonicalize(v), c.jcs);
      EXPECT_EQ(jcs_canonical_bytes(v), c.jcs);
    } else {
      EXPECT_THROW(jcs_canonical_bytes(v), JcsError);
    }
  }
}

// The string writers copy runs of printable ASCII eight bytes at a time: a character that
// needs its own treatment is found at every offset of the word, inside and after it.
TEST(CanonicalForms, StringWritersTreatEachCharacterAtEveryOffset) {
  struct Special {
    const char* name;
    std::string text;
    const char* escaped;
    const char* jcs;      // nullptr: RFC 8785 refuses the text
    const char* compact;
  };
  const Special specials[] = {
      {"quote", "\"", "\\\"", "\\\"", "\\\""},
      {"backslash", "\\", "\\\\", "\\\\", "\\\\"},
      {"newline", "\n", "\\n", "\\n", "\\n"},
      {"control", "\x01", "\\u0001", "\\u0001", "\\u0001"},
      {"DEL", "\x7f", "\\u007f", "\x7f", "\x7f"},
      {"space", " ", " ", " ", " "},
      {"tilde", "~", "~", "~", "~"},
      {"two-byte", "\xC3\xA9", "\\u00e9", "\xC3\xA9", "\xC3\xA9"},
      {"astral", "\xF0\x9F\x98\x80", "\\ud83d\\ude00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"malformed", "\xFF", "\\ufffd", nullptr, "\xFF"},
  };
  // Seventeen filler characters plus the special one. Offsets 0 to 17 cover two whole eight-byte
  // words and the start of a third, so the special character is met in a first word, in a later
  // word and in the tail. At offset 8, for example, it follows eight x's and precedes nine y's.
  constexpr std::size_t kWidth = 18;
  for (const Special& special : specials) {
    for (std::size_t at = 0; at < kWidth; ++at) {
      SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at));
      const std::string before(at, 'x');
      const std::string after(kWidth - 1 - at, 'y');
      const Value value(before + special.text + after);
      // Captures `before` and `after` by reference, so it is valid just within this turn of the
      // loop. The surrounding quotes are part of each expected text because the writers emit a
      // whole JSON string.
      const auto quoted = [&](const char* form) { return '"' + before + form + after + '"'; };
      EXPECT_EQ(canonical_json_unsigned(value), quoted(special.escaped));
      EXPECT_EQ(write_compact(value), quoted(special.compact));
      if (special.jcs != nullptr) {
        EXPECT_EQ(jcs_canonicalize(value), quoted(special.jcs));
        // The reader's own fast path gives the text back whole.
        EXPECT_EQ(parse(write_compact(value)).as_string(), value.as_string());
      } else {
        // No round trip is tried on this branch: the compact text would hold the raw malformed
        // byte, which the reader refuses.
        EXPECT_THROW(jcs_canonicalize(value), JcsError);
      }
    }
  }
}

TEST(CanonicalForms, NumbersBuiltInCodeUseTheirText) {
  Object o;
  o.push_back("n", Value(std::int64_t{-42}));
  o.push_back("d", Value(0.1));
  o.push_back("t", Value(Number{"2.50"}));
  EXPECT_EQ(canonical_json_unsigned(Value(o)), R"({"d":0.1,"n":-42,"t":2.50})");
  EXPECT_EQ(jcs_canonical_bytes(Value(o)), R"({"d":0.1,"n":-42,"t":2.5})");
}

// The same refusal surfaces in two layers. `jcs_canonicalize` reports kind Canonicalization with
// the bare message, and the two byte functions report kind Rfc8785 with a prefix in front of that
// message. Callers that match on the kind or the text depend on this difference.
TEST(CanonicalForms, JcsFailureTexts) {
  const Value v = parse(R"({"a":[1e400]})");
  try {
    jcs_canonicalize(v);
    // Reached when nothing was thrown. `FAIL` records the failure and returns from the test, so it
    // does not end up in the handler below.
    FAIL() << "no refusal";
  } catch (const JcsError& e) {
    EXPECT_EQ(e.kind(), JcsError::Kind::Canonicalization);
    EXPECT_EQ(e.cause(), "invalid float value");
    EXPECT_STREQ(e.what(), "JCS canonicalization failed: invalid float value");
  }
  // The braced list compiles because both functions have the same signature; one with another
  // parameter list would need its own block.
  for (auto* fn : {&jcs_canonical_bytes, &jcs_canonical_bytes_unsigned}) {
    try {
      fn(v);
      FAIL() << "no refusal";
    } catch (const JcsError& e) {
      EXPECT_EQ(e.kind(), JcsError::Kind::Rfc8785);
      EXPECT_STREQ(e.what(),
                   "jcs (rfc 8785): JCS canonicalization failed: invalid float value");
    }
  }
  // A refused number among left-out entries does not matter.
  EXPECT_EQ(jcs_canonical_bytes_unsigned(parse(R"({"signature":1e400,"a":1})")), R"({"a":1})");
}

TEST(CanonicalForms, MalformedUtf8) {
  // Only values built in code can hold these; the reader refuses them.
  const std::string bad[] = {
      "\xC3", "a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82z\xF0\x9F\x98"};
  // The count of replacements matters, not just their presence. By the maximal-subpart rule of
  // `utf8_step`, E2 82 z F0 9F 98 gives two, one on each side of the z, because each cut-short
  // sequence is one span. ED A0 80 gives three: A0 is outside the second-byte range after ED, so
  // each byte is its own span.
  for (const std::string& s : bad) {
    SCOPED_TRACE(s);
    std::string out;
    write_canonical_string(out, s);
    EXPECT_NE(out.find("\\ufffd"), std::string::npos) << out;
    // The escaped form shows the text as its lossy reading does: one U+FFFD per ill-formed span.
    std::string lossy;
    write_canonical_string(lossy, utf8_lossy(s));
    EXPECT_EQ(out, lossy);
    EXPECT_THROW(jcs_canonical_bytes(Value(s)), JcsError);
    // The member's value is a plain 1, so the refusal can come from the key alone: keys are
    // checked as strictly as string values.
    Object o;
    o.push_back(s, Value(1));
    EXPECT_THROW(jcs_canonical_bytes(Value(o)), JcsError);
  }
}

// ---- leaving entries out -------------------------------------------------------------------

TEST(CanonicalForms, UnsignedFormsLeaveOutTopLevelSignaturesOnly) {
  // The inner `signature` under `a` must survive, since leaving it out would drop content that the
  // signed bytes are meant to cover. An object holding nothing but signatures becomes {} and is
  // not an error.
  const Value envelope = parse(R"({"signature":"x","signature_pqc":"y","a":{"signature":"z"}})");
  EXPECT_EQ(canonical_json_unsigned(envelope), R"({"a":{"signature":"z"}})");
  EXPECT_EQ(jcs_canonical_bytes_unsigned(envelope), R"({"a":{"signature":"z"}})");
  EXPECT_EQ(jcs_canonical_bytes_unsigned(parse(R"({"signature":"x"})")), "{}");
  EXPECT_EQ(canonical_json_unsigned(parse(R"({"signature_pqc":"x","signature":"y"})")), "{}");

  // At the top level an array has no entries to leave out, so the object inside it keeps its
  // `signature`, and the string "signature" is ordinary data.
  const char* array = R"([{"signature":"x"},"signature"])";
  EXPECT_EQ(canonical_json_unsigned(parse(array)), array);
  EXPECT_EQ(jcs_canonical_bytes_unsigned(parse(array)), array);

  // Keys are matched whole: another case, a plural or a trailing space makes a different key. The
  // expected order follows byte values: S (53) comes before s (73), and in the other two keys the
  // first difference is _ (5F) against s (73).
  const Value near = parse(R"({"Signature":1,"signatures":2,"signature_pqc ":3})");
  EXPECT_EQ(canonical_json_unsigned(near), R"({"Signature":1,"signature_pqc ":3,"signatures":2})");
}

// Output starts as ">" to show that the function appends instead of replacing. Leaving out `c`
// removes the top-level member but not the `c` inside `b`, and a listed key that the object lacks,
// such as "x" or the empty one, has no effect.
TEST(CanonicalForms, WriteCanonicalObjectAppendsAndLeavesOutGivenKeys) {
  const Value v = parse(R"({"c":3,"b":{"c":1},"a":1})");
  // A reference into `v`, so `v` has to outlive the loop below.
  const Object& o = v.as_object();
  struct Case {
    std::vector<std::string_view> keys;
    const char* expected;
  } cases[] = {
      {{}, R"(>{"a":1,"b":{"c":1},"c":3})"},
      {{"c"}, R"(>{"a":1,"b":{"c":1}})"},
      {{"c", "a"}, R"(>{"b":{"c":1}})"},
      {{"", "x"}, R"(>{"a":1,"b":{"c":1},"c":3})"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    write_canonical_object(out, o, c.keys);
    EXPECT_EQ(out, c.expected);
  }
}

// ---- committed vectors from an independent implementation -----------------------------------

Array committed_vectors() {
  std::ifstream file(FENRA_TEST_DATA_DIR "/vectors/jcs_vectors.json", std::ios::binary);
  // A non-fatal check, because GoogleTest's `ASSERT` macros cannot be used in a function that
  // returns a value. With the file missing, the code carries on with empty text and `parse`
  // refuses it.
  EXPECT_TRUE(file) << "missing vector file";
  std::stringstream text;
  text << file.rdbuf();
  // Returning by value matters: the parsed document is a temporary that dies at the end of this
  // statement, so the array has to leave it as an object of its own.
  return parse(text.str()).find("vectors")->as_array();
}

TEST(CanonicalForms, MatchCommittedVectors) {
  const Array vectors = committed_vectors();
  // Guards against a truncated or emptied vector file, with which the loop would pass without
  // testing much.
  ASSERT_GT(vectors.size(), 400u);
  for (const Value& vec : vectors) {
    SCOPED_TRACE(vec.find("name")->as_string());
    // Each vector holds its input as a JSON string containing JSON text, hence the second parse.
    // This way the spelling of the input's numbers and its member order reach the writers as they
    // were written.
    const Value input = parse(vec.find("input")->as_string());
    std::string out;
    write_canonical_json(out, input);
    EXPECT_EQ(out, vec.find("escaped")->as_string());
    EXPECT_EQ(canonical_json_unsigned(input), vec.find("escaped_unsigned")->as_string());
    // A null `jcs` marks an input with no RFC 8785 form. `jcs_unsigned` is read just on the other
    // branch, so a refused vector need not carry a usable one.
    if (vec.find("jcs")->is_null()) {
      EXPECT_THROW(jcs_canonical_bytes(input), JcsError);
    } else {
      EXPECT_EQ(jcs_canonical_bytes(input), vec.find("jcs")->as_string());
      EXPECT_EQ(jcs_canonical_bytes_unsigned(input), vec.find("jcs_unsigned")->as_string());
    }
  }
}

// The rewrite in place must give exactly what reading the RFC 8785 bytes gives: the same member
// order and number texts (the compact text shows both), and the same value.
TEST(CanonicalForms, ReadBackInPlaceIsWhatTheBytesReadBackAs) {
  std::size_t rewritten = 0;
  for (const Value& vec : committed_vectors()) {
    if (vec.find("jcs")->is_null()) continue;
    SCOPED_TRACE(vec.find("name")->as_string());
    const std::string& jcs = vec.find("jcs")->as_string();
    Value value = parse(vec.find("input")->as_string());
    // Has to be counted before the rewrite, which changes `value` itself. Afterwards the two texts
    // are equal and nothing would be counted.
    if (write_compact(value) != jcs) ++rewritten;
    // Fatal on failure, since the comparisons that follow mean nothing for a value that was not
    // rewritten.
    ASSERT_TRUE(jcs_read_back_in_place(value));
    EXPECT_EQ(write_compact(value), jcs);
    EXPECT_EQ(value, parse(jcs));
  }
  EXPECT_GT(rewritten, 100u);  // the vectors do reorder members and rewrite numbers

  // Built values hold what no text reads as: a repeated key, a number with no RFC 8785 form.
  Object repeated;
  // `push_back` does not merge equal keys, which is how this object comes to hold `b` twice. It is
  // then wrapped in an array, so the refusal has to come from below the top level.
  repeated.push_back("b", Value(1));
  repeated.push_back("a", Value(2));
  repeated.push_back("b", Value(3));
  Value nested_repeat{Array{Value(repeated)}};
  EXPECT_FALSE(jcs_read_back_in_place(nested_repeat));
  // These refusals are reported by a false return, not by an exception as in the writers. "+1" is
  // not JSON number syntax at all, while 1e400 is valid syntax with no finite double.
  Value bad_number{Number{"+1"}};
  EXPECT_FALSE(jcs_read_back_in_place(bad_number));
  Value too_large{Number{"1e400"}};
  EXPECT_FALSE(jcs_read_back_in_place(too_large));

  // Nesting: what the reader takes, the rewrite takes; one level more, neither does.
  for (const int levels : {Reader::kDepthBudget - 1, Reader::kDepthBudget}) {
    SCOPED_TRACE(levels);
    const std::string text = std::string(levels, '[') + "1.50" + std::string(levels, ']');
    Value deep{Number{"1.50"}};
    // Each turn moves the previous value into a one-element array and puts that back into `deep`,
    // so two levels would give [[1.50]]. Building it in code avoids the reader, whose own depth
    // limit would otherwise hide what the rewrite does.
    for (int i = 0; i < levels; ++i) deep = Value(Array{std::move(deep)});
    // The expected result is taken from the reader at run time, so a changed `kDepthBudget` needs
    // no edit here, but the reader and the rewrite have to move together.
    bool reads = true;
    try {
      (void)parse(text);
    } catch (const ParseError&) {
      reads = false;
    }
    EXPECT_EQ(jcs_read_back_in_place(deep), reads);
    if (reads)
      EXPECT_EQ(write_compact(deep), std::string(levels, '[') + "1.5" + std::string(levels, ']'));
  }
}

// ---- validator ------------------------------------------------------------------------------

const Instant kNow = parse_rfc3339("2026-05-01T00:00:00Z");

// Turns a refusal into a value: the exception is returned by copy, and nullopt means the document
// passed. Other exception types are not caught, so a table entry that is not valid JSON breaks the
// test instead of counting as a refusal.
std::optional<CanonicalFormError> refusal(std::string_view json_text, Instant now = kNow) {
  try {
    validate_canonical_form(parse(json_text), now);
  } catch (const CanonicalFormError& e) {
    return e;
  }
  return std::nullopt;
}

// `kind` defaults to InvalidDatetime, so table rows for datetime refusals leave it out. It is not
// read for rows that pass.
struct WalkCase {
  const char* input;
  const char* display;  // nullptr: passes
  CanonicalFormError::Kind kind = CanonicalFormError::Kind::InvalidDatetime;
};

// The key picks the check for a string value: `created_at`, `valid_to` and `scrub_timestamp` get
// the datetime check, and `payload_hash`, `rehashed` and `key_hex` the hex one. `signed_at` gets
// two, form first: 00:05:01Z is too far ahead but is reported for its missing fraction, while
// 00:05:01.000Z is reported as 301s ahead. `signature` accepts AbCd+/== yet refuses ABCD as
// uppercase hex.
TEST(CanonicalFormValidator, WalkChoosesTheCheckByKey) {
  using K = CanonicalFormError::Kind;
  const WalkCase cases[] = {
      {R"({"created_at":"2026-05-01T00:00:00Z"})",
       "MRG §0.5 invalid datetime: 2026-05-01T00:00:00Z — length 20 != 24 (expected "
       "YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"x":{"payload_hash":"AB"}})",
       "MRG §0.6 invalid hex: AB — uppercase digit 'A' at position 0 (MRG §0.6: hex MUST be "
       "lowercase)",
       K::InvalidHex},
      {R"({"signature":"AbCd+/=="})", nullptr},
      {R"({"signature":"ABCD"})",
       "MRG §0.6 invalid hex: ABCD — uppercase digit 'A' at position 0 (MRG §0.6: hex MUST be "
       "lowercase)",
       K::InvalidHex},
      {R"({"signature_pqc":"abc"})",
       "MRG §0.6 invalid hex: abc — odd hex length 3 (not a whole-byte sequence)", K::InvalidHex},
      {R"({"signature":""})", nullptr},
      {R"({"key_hex":"abc"})",
       "MRG §0.6 invalid hex: abc — odd hex length 3 (not a whole-byte sequence)", K::InvalidHex},
      {R"({"signed_at":"2026-05-01T00:05:01.000Z"})",
       "MRG §0.7 signed_at in future: 2026-05-01T00:05:01.000Z (301s ahead of now)",
       K::SignedAtInFuture},
      {R"({"signed_at":"2026-05-01T00:05:00.000Z"})", nullptr},
      {R"({"signed_at":"2026-05-01T00:05:01Z"})",
       "MRG §0.5 invalid datetime: 2026-05-01T00:05:01Z — length 20 != 24 (expected "
       "YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"valid_to":"soon"})",
       "MRG §0.5 invalid datetime: soon — length 4 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"scrub_timestamp":"2026-02-30T00:00:00.000Z"})",
       "MRG §0.5 invalid datetime: 2026-02-30T00:00:00.000Z — RFC3339 parse failed (invalid "
       "calendar values?)"},
      // A key ending in `_at` is a timestamp even when it contains `hash`.
      {R"({"hash_at":"abcd"})",
       "MRG §0.5 invalid datetime: abcd — length 4 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"rehashed":"0g"})", "MRG §0.6 invalid hex: 0g — non-hex character 'g' at position 1",
       K::InvalidHex},
      // Non-string values are walked whatever their key; non-string leaves pass.
      {R"({"payload_hash":{"created_at":"x"}})",
       "MRG §0.5 invalid datetime: x — length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"created_at":12,"key_hex":null,"h":[true,1.5]})", nullptr},
      {R"([{"ok":"x"},[{"a_hex":"A"}]])",
       "MRG §0.6 invalid hex: A — uppercase digit 'A' at position 0 (MRG §0.6: hex MUST be "
       "lowercase)",
       K::InvalidHex},
      // Entries are walked in byte order of their keys, not in the order they were written.
      {R"({"b_hex":"zz","a_at":"x"})",
       "MRG §0.5 invalid datetime: x — length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"name":"ANY","note_at_end":"x"})", nullptr},
      {R"("2026")", nullptr},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto err = refusal(c.input);
    if (c.display == nullptr) {
      // GoogleTest evaluates the streamed message just when the check fails, so `err->what()` is
      // not reached on an empty optional.
      EXPECT_FALSE(err.has_value()) << err->what();
      continue;
    }
    // Must be fatal: the lines below dereference `err`.
    ASSERT_TRUE(err.has_value());
    EXPECT_STREQ(err->what(), c.display);
    EXPECT_EQ(err->kind(), c.kind);
  }
}

TEST(CanonicalFormValidator, KindTokensAndFields) {
  const auto dt = CanonicalFormError::invalid_datetime("v", "r");
  const auto hex = CanonicalFormError::invalid_hex("v", "r");
  // The count of seconds is stored and printed as given, sign included. The factory does not
  // require it to be positive.
  const auto fut = CanonicalFormError::signed_at_in_future("v", -3);
  EXPECT_EQ(dt.kind_token(), "canonicalization_timestamp");
  EXPECT_EQ(hex.kind_token(), "canonicalization_hex");
  EXPECT_EQ(fut.kind_token(), "signed_at_in_future");
  EXPECT_EQ(dt.value(), "v");
  EXPECT_EQ(hex.reason(), "r");
  EXPECT_EQ(fut.secs_ahead(), -3);
  EXPECT_STREQ(fut.what(), "MRG §0.7 signed_at in future: v (-3s ahead of now)");
}

// Positions are zero-based byte offsets, not character offsets. In "00é" the first byte of the é,
// C3, stands at position 2 and is shown as Ã, the character U+00C3. Control characters, quotes and
// backslashes appear escaped in the reason, so the message stays printable.
TEST(CanonicalFormValidator, HexReasons) {
  struct Case {
    // A `std::string` and not a C string, because one case has an embedded NUL that would
    // otherwise end the text after the a.
    std::string text;
    const char* reason;  // nullptr: passes
  } cases[] = {
      {"", nullptr},
      {"0123456789abcdef", nullptr},
      {"abcdeF", "uppercase digit 'F' at position 5 (MRG §0.6: hex MUST be lowercase)"},
      {"0x12", "non-hex character 'x' at position 1"},
      {"ab c", "non-hex character ' ' at position 2"},
      {"ab\n", "non-hex character '\\n' at position 2"},
      {"a'", "non-hex character '\\'' at position 1"},
      {"a\\", "non-hex character '\\\\' at position 1"},
      {"a\"", "non-hex character '\"' at position 1"},
      {std::string("a\0", 2), "non-hex character '\\0' at position 1"},
      {"\x1f", "non-hex character '\\u{1f}' at position 0"},
      {"\x7f", "non-hex character '\\u{7f}' at position 0"},
      // A byte of a UTF-8 sequence shows as the character of the same code.
      {"00é", "non-hex character 'Ã' at position 2"},
      {"\xC2\x85", "non-hex character 'Â' at position 0"},
      {"\x85", "non-hex character '\\u{85}' at position 0"},
      // Characters come before length.
      {"abG", "non-hex character 'G' at position 2"},
      {"abcde", "odd hex length 5 (not a whole-byte sequence)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reason == nullptr) {
      EXPECT_NO_THROW(validate_hex(c.text));
      continue;
    }
    try {
      validate_hex(c.text);
      // Non-fatal, so the remaining cases still run; `FAIL` would leave the test here.
      ADD_FAILURE() << "no refusal";
    } catch (const CanonicalFormError& e) {
      EXPECT_EQ(e.kind(), CanonicalFormError::Kind::InvalidHex);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.value(), c.text);
    }
  }
}

// The cases fix the order of the checks: length, final Z, the dot at position 19, the three
// digits, then the calendar parse. "2026-05-01T12:34:5.6789Z" is 24 long and ends in Z, but its
// dot is at 18, so it is refused at position 19. Leap years follow the Gregorian rule: 2000 has a
// 29 February and 1900 does not, and a seconds value of 60 is refused.
TEST(CanonicalFormValidator, DatetimeReasons) {
  // One fixed reason for whatever the last step refuses, wrong separators and signs included, not
  // just impossible dates.
  const char* const kCalendar = "RFC3339 parse failed (invalid calendar values?)";
  struct Case {
    const char* text;
    const char* reason;  // nullptr: passes
  } cases[] = {
      {"2026-05-01T12:34:56.789Z", nullptr},
      {"2024-02-29T23:59:59.999Z", nullptr},
      {"2000-02-29T00:00:00.000Z", nullptr},
      {"0000-01-01T00:00:00.000Z", nullptr},
      {"9999-12-31T23:59:59.999Z", nullptr},
      {"", "length 0 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-05-01T12:34:56.7890Z", "length 25 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-05-01T12:34:56.7890",
       "trailing character is not literal uppercase 'Z' (MRG §0.5 forbids '+00:00' and 'z')"},
      {"2026-05-01T12:34:56.789z",
       "trailing character is not literal uppercase 'Z' (MRG §0.5 forbids '+00:00' and 'z')"},
      {"2026-05-01T12:34:56,789Z", "expected '.' at position 19 (3 fractional digits required)"},
      {"2026-05-01T12:34:5.6789Z", "expected '.' at position 19 (3 fractional digits required)"},
      {"2026-05-01T12:34:56.x89Z", "non-digit at fractional position 20"},
      {"2026-05-01T12:34:56.7x9Z", "non-digit at fractional position 21"},
      {"2026-05-01T12:34:56.78xZ", "non-digit at fractional position 22"},
      {"2023-02-29T00:00:00.000Z", kCalendar},
      {"1900-02-29T00:00:00.000Z", kCalendar},
      {"2026-04-31T00:00:00.000Z", kCalendar},
      {"2026-13-01T00:00:00.000Z", kCalendar},
      {"2026-00-01T00:00:00.000Z", kCalendar},
      {"2026-05-00T00:00:00.000Z", kCalendar},
      {"2026-05-01T24:00:00.000Z", kCalendar},
      {"2026-05-01T23:60:00.000Z", kCalendar},
      {"2026-05-01T23:59:60.000Z", kCalendar},
      {"2026-05-01 12:34:56.789Z", kCalendar},
      {"2026/05/01T12:34:56.789Z", kCalendar},
      {"+026-05-01T12:34:56.789Z", kCalendar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reason == nullptr) {
      EXPECT_NO_THROW(validate_canonical_datetime(c.text));
      continue;
    }
    try {
      validate_canonical_datetime(c.text);
      ADD_FAILURE() << "no refusal";
    } catch (const CanonicalFormError& e) {
      EXPECT_EQ(e.kind(), CanonicalFormError::Kind::InvalidDatetime);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

// The limit is compared at full precision, but the reported seconds are whole, so a time one
// nanosecond over is refused with 300, the same figure as the allowance. This function also takes
// texts that the canonical datetime check would refuse, with no fraction, nine digits or an
// offset. The century case is 36524 days (24 leap days, as 2100 has none) times 86400, or
// 3155673600.
TEST(CanonicalFormValidator, SignedAtBoundaryIsToTheNanosecond) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;  // nullopt: passes
  } cases[] = {
      {"2026-05-01T00:05:00Z", std::nullopt},              // exactly the allowance
      {"2026-05-01T00:05:00.000000001Z", 300},             // one nanosecond more
      {"2026-05-01T00:05:00.999999999Z", 300},             // the fraction is dropped
      {"2026-05-01T00:05:01Z", 301},                       // one second more
      {"2026-05-01T02:05:00+02:00", std::nullopt},         // the offset is applied
      {"2025-01-01T00:00:00Z", std::nullopt},              // the past
      {"2126-05-01T00:00:00Z", std::int64_t{3155673600}},  // a century ahead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      check_signed_at_not_future(c.text, kNow, kSignedAtMaxAheadSeconds);
      // Reached when the call did not throw, so a row that expects a refusal fails here.
      EXPECT_FALSE(c.secs.has_value()) << "not refused";
    } catch (const CanonicalFormError& e) {
      ASSERT_TRUE(c.secs.has_value()) << e.what();
      EXPECT_EQ(e.kind(), CanonicalFormError::Kind::SignedAtInFuture);
      EXPECT_EQ(e.secs_ahead(), *c.secs);
      EXPECT_EQ(e.value(), c.text);
      EXPECT_EQ(std::string(e.what()), std::string("MRG §0.7 signed_at in future: ") + c.text +
                                           " (" + std::to_string(*c.secs) + "s ahead of now)");
    }
  }
  // A zero allowance refuses anything after now.
  EXPECT_THROW(check_signed_at_not_future("2026-05-01T00:00:00.000000001Z", kNow, 0),
               CanonicalFormError);
  // Equal instants pass even with no allowance: the refusal needs a time strictly later than the
  // limit.
  EXPECT_NO_THROW(check_signed_at_not_future("2026-05-01T00:00:00Z", kNow, 0));
}

// Unlike `validate_canonical_datetime`, which gives a fixed reason for a failed parse, this check
// passes on the parser's own message. The expected text is taken from a live `parse_rfc3339` call,
// so rewording the parser's errors does not break the test.
TEST(CanonicalFormValidator, SignedAtThatDoesNotParseCarriesTheParserText) {
  try {
    check_signed_at_not_future("not a time", kNow, kSignedAtMaxAheadSeconds);
    FAIL() << "no refusal";
  } catch (const CanonicalFormError& e) {
    EXPECT_EQ(e.kind(), CanonicalFormError::Kind::InvalidDatetime);
    try {
      parse_rfc3339("not a time");
      FAIL() << "parser accepted it";
    } catch (const InstantParseError& p) {
      EXPECT_EQ(e.reason(), p.what());
      EXPECT_EQ(std::string(e.what()),
                std::string("MRG §0.5 invalid datetime: not a time — ") + p.what());
    }
  }
}

// The ellipsis is added just when something was cut: 128 characters come back unchanged, and 129
// give the first 128 plus the mark, which makes the preview 129 characters long.
TEST(CanonicalFormValidator, PreviewCutsAt128Characters) {
  EXPECT_EQ(value_preview(""), "");
  EXPECT_EQ(value_preview(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(value_preview(std::string(129, 'a')), std::string(128, 'a') + "…");
  // Characters, not bytes: 128 two-byte characters are kept whole.
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "é";
  EXPECT_EQ(value_preview(accents), accents);
  // The 129th character takes four bytes and is dropped whole, so the cut falls between
  // characters.
  EXPECT_EQ(value_preview(accents + "😀"), accents + "…");

  // Shows the preview at work in a real refusal: the display text carries 128 of the 200
  // characters, then the ellipsis, then the reason.
  const std::string long_hex(200, 'G');
  const auto err = refusal(R"({"x_hex":")" + long_hex + R"("})");
  ASSERT_TRUE(err.has_value());
  EXPECT_STREQ(err->what(), ("MRG §0.6 invalid hex: " + std::string(128, 'G') +
                             "… — non-hex character 'G' at position 0")
                                .c_str());
}

}  // namespace
}  // namespace fenra::base::json
