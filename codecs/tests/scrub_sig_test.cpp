/*
 * Checks the list of additional scrub signatures, which is read from stored text or from a parsed
 * value and accepts each entry as an object or an array. One table holds the expected error of
 * both readers side by side, since they differ in a few cases. A narrower form without
 * `cosigned_at` has its own reader and writer, tested last.
 */
#include "fenra/codecs/scrub_sig.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ScrubSig;

std::vector<ScrubSig> from_text(const std::string& text) { return decode_additional_scrubs(text); }

// The text reader's failure without its position, or "" when the list reads.
std::string text_error(const std::string& text) {
  try {
    from_text(text);
  } catch (const json::ParseError& e) {
    // message() is the error without line and column, which lets the expected texts sit beside
    // those of the value reader.
    return e.message();
  }
  return "";
}

// Only ValueReadError is caught. Text that is not valid JSON makes json::parse throw a ParseError,
// which would escape and fail the test, so malformed inputs belong with text_error() alone. The
// flag selects the three-member reader.
std::string value_error(const std::string& text, bool three_member = false) {
  try {
    json::Value value = json::parse(text);
    three_member ? read_additional_scrubs_three_member(value) : read_additional_scrubs(value);
  } catch (const ValueReadError& e) {
    return e.what();
  }
  return "";
}

// The entry that all the short forms below must read as, with neither optional member set.
const ScrubSig kBare{"k", "c", std::nullopt, std::nullopt};

TEST(ScrubSigCodec, FormsThatReadWithoutTheOptionalMembers) {
  // An optional member may be missing or null, and an array may stop after two, three or four
  // elements. Names the entry does not know, such as `scrub_timestamp` and `x`, are skipped with
  // whatever value they hold.
  for (const char* text : {
           R"([{"scrub_key_id":"k","scrub_signature_classical":"c"}])",
           R"([{"scrub_signature_classical":"c","scrub_timestamp":"t","scrub_key_id":"k"}])",
           R"([{"scrub_key_id":"k","scrub_signature_classical":"c","scrub_signature_pqc":null,)"
           R"("cosigned_at":null,"x":{"y":[]}}])",
           R"([["k","c"]])",
           R"([["k","c",null]])",
           R"([["k","c",null,null]])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_text(text), std::vector<ScrubSig>{kBare});
    EXPECT_EQ(read_additional_scrubs(json::parse(text)), std::vector<ScrubSig>{kBare});
  }
  EXPECT_TRUE(from_text("[]").empty());
  EXPECT_TRUE(from_text(" [ ] \n\t").empty());
  // Order and duplicates as given.
  auto list = from_text(R"([["b","1","p","t"],["a","2"],["a","2"]])");
  // An assertion, not an expectation, because the next lines index into the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (ScrubSig{"b", "1", "p", "t"}));
  EXPECT_EQ(list[1], list[2]);
}

TEST(ScrubSigCodec, Refusals) {
  struct Case {
    const char* input;
    const char* text_error;
    const char* value_error;
  };
  // The two readers differ in two rows. A parsed value cannot show the repeated `scrub_key_id`, so
  // its reader goes on to find the signature missing. With five elements the text reader stops
  // after the fourth and calls the rest trailing characters, while the value reader knows the full
  // length and reports 5.
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {R"({"scrub_key_id":"k"})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct ScrubSig",
       "invalid type: integer `5`, expected struct ScrubSig"},
      {R"([{"scrub_signature_classical":"c"}])", "missing field `scrub_key_id`",
       "missing field `scrub_key_id`"},
      {R"([{}])", "missing field `scrub_key_id`", "missing field `scrub_key_id`"},
      {R"([{"scrub_key_id":"k"}])", "missing field `scrub_signature_classical`",
       "missing field `scrub_signature_classical`"},
      {R"([{"scrub_key_id":"k","scrub_key_id":"k"}])", "duplicate field `scrub_key_id`",
       "missing field `scrub_signature_classical`"},
      {R"([{"scrub_key_id":null,"scrub_signature_classical":"c"}])",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"([{"scrub_key_id":"k","scrub_signature_classical":"c","cosigned_at":1}])",
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"([[]])", "invalid length 0, expected struct ScrubSig with 4 elements",
       "invalid length 0, expected struct ScrubSig with 4 elements"},
      {R"([["k"]])", "invalid length 1, expected struct ScrubSig with 4 elements",
       "invalid length 1, expected struct ScrubSig with 4 elements"},
      {R"([["k","c",null,null,null]])", "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      // The first fault ends the whole list.
      {R"([["k","c"],["k"]])", "invalid length 1, expected struct ScrubSig with 4 elements",
       "invalid length 1, expected struct ScrubSig with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error(c.input), c.text_error);
    EXPECT_EQ(value_error(c.input), c.value_error);
  }
  // These inputs are cut short, empty or followed by more text, so they are not single JSON
  // documents and go through the text reader only.
  EXPECT_EQ(text_error(R"([{"scrub_key_id":"k")"), "EOF while parsing an object");
  // The column is one list and nothing after it.
  EXPECT_EQ(text_error("[] []"), "trailing characters");
  EXPECT_EQ(text_error("[],"), "trailing characters");
  EXPECT_EQ(text_error(""), "EOF while parsing a value");
}

TEST(ScrubSigCodec, ThreeMemberForm) {
  EXPECT_EQ(read_additional_scrubs_three_member(json::parse(R"([["k","c"],["k","c","p"]])")),
            (std::vector<ScrubSig>{kBare, {"k", "c", "p", std::nullopt}}));
  // `cosigned_at` is no member of this form: skipped in an object, an element too many in an array.
  EXPECT_EQ(read_additional_scrubs_three_member(json::parse(
                R"([{"scrub_key_id":"k","scrub_signature_classical":"c","cosigned_at":"t"}])")),
            std::vector<ScrubSig>{kBare});
  EXPECT_EQ(value_error(R"([["k","c",null,"t"]])", true),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error(R"([["k"]])", true),
            "invalid length 1, expected struct ScrubSig with 3 elements");

  json::Object record;
  // An empty list adds no member at all, so a record without additional scrubs is written as if
  // the field did not exist.
  put_additional_scrubs_three_member(record, {});
  EXPECT_TRUE(record.empty());
  // The second entry's `cosigned_at` value, "dropped", must not appear in the output, and the
  // first entry's unset `scrub_signature_pqc` is left out instead of being written as null.
  put_additional_scrubs_three_member(record, {kBare, {"z", "y", "p", "dropped"}});
  EXPECT_EQ(json::write_compact(json::Value(record)),
            R"({"additional_scrubs":[{"scrub_key_id":"k","scrub_signature_classical":"c"},)"
            R"({"scrub_key_id":"z","scrub_signature_classical":"y","scrub_signature_pqc":"p"}]})");
}

}  // namespace
}  // namespace fenra::codecs
