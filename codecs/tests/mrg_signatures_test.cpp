/*
 * Checks that a signature pair reads alike from JSON text and from an already parsed value, and
 * that null gives no pair. Accepted inputs run through both readers against one expected result.
 * Refused inputs carry an expected message for each reader, because the two can notice the same
 * fault at different points.
 */
#include "fenra/codecs/mrg_signatures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::MrgSignatures;
using test_support::error_of;
using test_support::parse_message_of;

TEST(MrgSignaturesRead, AcceptedForms) {
  struct Case {
    const char* input;
    std::optional<MrgSignatures> want;
  };
  const MrgSignatures pair{"e", "m"};
  // The second row combines outer whitespace, an unknown nested member and reversed order; none of
  // them may change the result.
  const Case cases[] = {
      {R"({"ed25519":"e","ml_dsa_65":"m"})", pair},
      {R"( {"x":[1,{"y":null}],"ml_dsa_65":"m","ed25519":"e"} )", pair},
      {R"(["e","m"])", pair},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_mrg_signatures_text(c.input), c.want);
    EXPECT_EQ(read_mrg_signatures(base::json::parse(c.input)), c.want);
  }
}

TEST(MrgSignaturesRead, Refusals) {
  struct Case {
    const char* input;
    const char* text_error;
    const char* value_error;
  };
  // The messages differ for three elements: the text reader stops after the second and finds
  // leftovers, while the value reader already has the whole array and can report its length of 3.
  const Case cases[] = {
      {R"({"ed25519":"e"})", "missing field `ml_dsa_65`", "missing field `ml_dsa_65`"},
      {R"({"ml_dsa_65":"m"})", "missing field `ed25519`", "missing field `ed25519`"},
      {R"(["e"])", "invalid length 1, expected struct MrgSignatures with 2 elements",
       "invalid length 1, expected struct MrgSignatures with 2 elements"},
      {R"(["e","m","x"])", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {R"({"ed25519":"e","ml_dsa_65":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"("e")", "invalid type: string \"e\", expected struct MrgSignatures",
       "invalid type: string \"e\", expected struct MrgSignatures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_message_of([&] { read_mrg_signatures_text(c.input); }), c.text_error);
    EXPECT_EQ(error_of<ValueReadError>([&] { read_mrg_signatures(base::json::parse(c.input)); }),
              c.value_error);
  }
  // Only the text shows a repeated member; and only whitespace may follow the value.
  EXPECT_EQ(parse_message_of([] {
              read_mrg_signatures_text(R"({"ed25519":"e","ed25519":"e","ml_dsa_65":"m"})");
            }),
            "duplicate field `ed25519`");
  // The first null alone would read as no pair, so the refusal comes from what follows it.
  EXPECT_EQ(parse_message_of([] { read_mrg_signatures_text(R"(null null)"); }),
            "trailing characters");
}

}  // namespace
}  // namespace fenra::codecs
