// The classification-match codec: what it reads, what it writes back, and what it refuses, over
// text and over a parsed value (the PostgreSQL column) alike.

#include "fenra/store/common/trace/content_class_match.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::trace {
namespace {

// The address form without a path, used as the default for `written`.
std::string kInline() { return R"({"kind":"inline_text"})"; }

// One match in its written form, with `class`, `address` and `span` left as holes.
std::string written(const std::string& cls, const std::string& address = kInline(),
                    const std::string& span = "null") {
  // The members stand in the order the encoder writes them, and the optional ones are spelled out
  // as null, so the result can serve both as an input and as the exact text expected back.
  return R"({"class":)" + cls + R"(,"method":"regex","sensitivity":"high","action":"hash",)" +
         R"("matcher_id":"m1","address":)" + address + R"(,"span":)" + span +
         R"(,"confidence":0.9,"learning":null,"secret_uuid":null})";
}
// Reads and writes again, so a case can compare plain text and needs no equality on the decoded
// types.
std::string round_trip_text(const std::string& text) {
  return encode_classifications_text(decode_classifications_text(text));
}

// The value reader must agree with the text reader on the same document.
std::string round_trip_value(const std::string& text) {
  // Differs from the text path only in the reader; the encoder is shared, so a difference between
  // the two results comes from reading.
  return encode_classifications_text(decode_classifications_value(base::json::parse(text)));
}

// Reading is lenient and writing is strict: several spellings of one match must all come back as
// the single written form.
TEST(ContentClassMatchCodec, ReadsEveryAcceptedFormAndWritesTheOneForm) {
  // Used unchanged in both the input and the expected output, so its members must stay in the
  // encoder's order.
  const std::string learning =
      R"({"effectiveness":0.5,"false_positive_rate":0.25,"true_positive_count":3,)"
      R"("false_positive_count":1,"last_triggered":null,"created_at":"2026-01-02T03:04:05Z",)"
      R"("created_by":"ops","enabled":true})";
  // Expected output is compared byte for byte. Absent optional members come back as null, a
  // confidence of 1 comes back as 1.0, and a span end of 18446744073709551615, the largest
  // unsigned 64-bit value, must survive without passing through a floating-point number. A batch
  // address without a path omits the member instead of writing null.
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"empty outer list", "[]", "[]"},
      {"empty inner lists stay", "[[],[]]", "[[],[]]"},
      {"the written form is a fixed point", "[[" + written(R"({"kind":"ApiKey"})") + "]]",
       "[[" + written(R"({"kind":"ApiKey"})") + "]]"},
      {"optional members absent, unknown member dropped, members in any order",
       R"([[{"extra":[1,{"x":2}],"confidence":0.9,"address":{"kind":"inline_text"},)"
       R"("matcher_id":"m1","action":"hash","sensitivity":"high","method":"regex",)"
       R"("class":{"kind":"ApiKey"}}]])",
       "[[" + written(R"({"kind":"ApiKey"})") + "]]"},
      {"plain class with a null value, value first",
       "[[" + written(R"({"value":null,"kind":"Password"})") + "]]",
       "[[" + written(R"({"kind":"Password"})") + "]]"},
      {"custom class, value before kind",
       "[[" + written(R"({"value":"Recipe","other":1,"kind":"Custom"})") + "]]",
       "[[" + written(R"({"kind":"Custom","value":"Recipe"})") + "]]"},
      {"class as a two-element array", "[[" + written(R"(["Custom","Recipe"])") + "]]",
       "[[" + written(R"({"kind":"Custom","value":"Recipe"})") + "]]"},
      {"words as one-member objects",
       R"([[{"class":{"kind":{"ToolArgs":null}},"method":{"ner":null},)"
       R"("sensitivity":{"low":null},"action":{"drop":null},"matcher_id":"m1",)"
       R"("address":{"kind":"inline_text"},"confidence":1}]])",
       R"([[{"class":{"kind":"ToolArgs"},"method":"ner","sensitivity":"low","action":"drop",)"
       R"("matcher_id":"m1","address":{"kind":"inline_text"},"span":null,"confidence":1.0,)"
       R"("learning":null,"secret_uuid":null}]])"},
      {"batch address without a path writes no path; inline with a null path reads as none",
       "[[" + written(R"({"kind":"IpAddress"})", R"({"json_path":null,"kind":"inline_text"})") +
           "," + written(R"({"kind":"IpAddress"})", R"({"index":7,"kind":"batch_component"})") +
           "]]",
       "[[" + written(R"({"kind":"IpAddress"})") + "," +
           written(R"({"kind":"IpAddress"})", R"({"kind":"batch_component","index":7})") + "]]"},
      {"span, learning and secret",
       R"([[{"class":{"kind":"EmailAddress"},"method":"walker","sensitivity":"critical",)"
       R"("action":"encrypt_and_store","matcher_id":"m2","address":{"kind":"inline_text",)"
       R"("json_path":"$.a"},"span":[0,18446744073709551615],"confidence":0.1,"learning":)" +
           learning + R"(,"secret_uuid":"s-1"}]])",
       R"([[{"class":{"kind":"EmailAddress"},"method":"walker","sensitivity":"critical",)"
       R"("action":"encrypt_and_store","matcher_id":"m2","address":{"kind":"inline_text",)"
       R"("json_path":"$.a"},"span":[0,18446744073709551615],"confidence":0.1,"learning":)" +
           learning + R"(,"secret_uuid":"s-1"}]])"},
      {"the positional form of ten values",
       R"([[[{"kind":"ApiKey"},"regex","high","hash","m1",{"kind":"inline_text"},null,0.9,)"
       R"(null,null]]])",
       "[[" + written(R"({"kind":"ApiKey"})") + "]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Confidence is held as a float, so 0.9 must be written in its short form and not as the
    // digits of the nearest float, 0.89999998.
    EXPECT_EQ(round_trip_text(c.input), c.output);
    EXPECT_EQ(round_trip_value(c.input), c.output);
  }
}

// Each malformed input goes through both readers. The text reader must name the fault and its
// position; the value reader, which has no text to point into, is held only to the type of its
// error.
TEST(ContentClassMatchCodec, RefusesWhatIsNotAMatchListNamingTheFault) {
  const std::string ok_class = R"({"kind":"ApiKey"})";
  // Most inputs start from the valid form and spoil one thing, so that the reader gets as far as
  // the fault being tested. The null confidence is made by replacing the first "0.9" in the
  // written text, which is the confidence itself.
  const struct {
    const char* name;
    std::string input;
    const char* fault;  // a part of the reader's text
  } cases[] = {
      {"an object at the top", "{}", "expected a sequence"},
      {"trailing text", "[] x", "trailing characters"},
      {"confidence missing",
       R"([[{"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high","action":"hash",)"
       R"("matcher_id":"m1","address":{"kind":"inline_text"}}]])",
       "missing field `confidence`"},
      {"confidence null",
       "[[" + written(ok_class).replace(written(ok_class).find("0.9"), 3, "null") + "]]",
       "invalid type: null"},
      {"a repeated member", R"([[{"method":"regex","method":"regex"}]])",
       "duplicate field `method`"},
      {"a class word in lower case", "[[" + written(R"({"kind":"apikey"})") + "]]",
       "unknown variant `apikey`, expected one of `ApiKey`, `BearerToken`"},
      {"an unknown method word", R"([[{"class":{"kind":"ApiKey"},"method":"guess"}]])",
       "unknown variant `guess`, expected one of `regex`, `walker`, `length`, `count`, "
       "`frequency`, `custom`, `semantic`, `ner`"},
      {"a plain class carrying a value", "[[" + written(R"({"kind":"ApiKey","value":"x"})") + "]]",
       "carries no value"},
      {"custom without its value", "[[" + written(R"({"kind":"Custom"})") + "]]",
       "missing field `value`"},
      {"custom with a number", "[[" + written(R"({"kind":"Custom","value":3})") + "]]",
       "invalid type: integer `3`"},
      {"a class without kind", "[[" + written(R"({"value":null})") + "]]", "missing field `kind`"},
      {"a span of three", "[[" + written(ok_class, kInline(), "[1,2,3]") + "]]", ""},
      {"a span of one", "[[" + written(ok_class, kInline(), "[1]") + "]]", "invalid length 1"},
      {"a negative span offset", "[[" + written(ok_class, kInline(), "[-1,2]") + "]]",
       "invalid value: integer `-1`"},
      {"nine positional values",
       R"([[[{"kind":"ApiKey"},"regex","high","hash","m1",{"kind":"inline_text"},null,0.9,)"
       R"(null]]])",
       "invalid length 9"},
      {"eleven positional values",
       R"([[[{"kind":"ApiKey"},"regex","high","hash","m1",{"kind":"inline_text"},null,0.9,)"
       R"(null,null,null]]])",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The result is dropped, since the call is expected to throw; if it returns, the next line
      // records the failure and the loop goes on to the other cases.
      decode_classifications_text(c.input);
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& error) {
      // Only a part of the message is matched, so the wording around it may change.
      EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
      // The inputs hold no line break, so the line is 1 in each case; the column is left open.
      // Faults of shape, such as a missing member, carry a position just as faults of syntax do.
      EXPECT_NE(std::string(error.what()).find(" at line 1 column "), std::string::npos)
          << error.what();
    }
    // Compared as a string because `name` is a char pointer, and == on two pointers would compare
    // addresses instead of text.
    if (c.name == std::string("trailing text")) continue;  // a parsed value has no tail
    // Text that is valid JSON but not a match list must be refused by the value reader with its
    // own error type, not with the parser's.
    EXPECT_THROW(decode_classifications_value(base::json::parse(c.input)), codecs::ValueReadError);
  }
}

// Writing succeeds where reading back will not: JSON has no infinity, so the encoder falls back to
// null, and a null confidence is refused by the reader.
TEST(ContentClassMatchCodec, AConfidenceThatIsNotFiniteIsWrittenNullAndNoLongerReads) {
  Classifications lists =
      decode_classifications_text("[[" + written(R"({"kind":"ApiKey"})") + "]]");
  // Set on the decoded value, since no JSON text could bring an infinity in through the reader.
  lists[0][0].confidence = std::numeric_limits<float>::infinity();
  const std::string text = encode_classifications_text(lists);
  EXPECT_NE(text.find(R"("confidence":null)"), std::string::npos) << text;
  EXPECT_THROW(decode_classifications_text(text), base::json::ParseError);
  // The value tree of a list carries the same members as its text.
  lists[0][0].confidence = 0.9f;
  // Both sides are written with sorted members, so the check covers the content and not the member
  // order. `match_list_to_json_value` takes one inner list, hence the first element of the parsed
  // outer list. The confidence was made finite again just before, so both sides hold a real
  // number.
  EXPECT_EQ(base::json::write_compact_sorted(match_list_to_json_value(lists[0])),
            base::json::write_compact_sorted(
                base::json::parse(encode_classifications_text(lists)).as_array()[0]));
}

}  // namespace
}  // namespace fenra::store::trace
