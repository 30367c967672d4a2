/*
 * Checks the codecs for roster co-signatures, which are handled as a list, and for single
 * threshold signatures. Accepted inputs are read both from text and from a parsed tree, and the
 * results must be equal however the record was spelled. Refusals are compared as complete messages
 * including the column, so they also fix how far the reader gets before it gives up.
 */
#include "fenra/codecs/roster.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::RosterCosignature;
using records::ThresholdSignature;
using test_support::error_of;

TEST(RosterCosignatureCodec, ListRoundTrips) {
  struct Case {
    const char* given;
    const char* written;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"authority_key_id":"a","scrub_signature_classical":"c"}])",
       R"([{"authority_key_id":"a","scrub_signature_classical":"c"}])"},
      // Null and absent post-quantum halves are the same co-signature; unknown members go.
      {R"([{"scrub_signature_pqc":null,"x":[1],"scrub_signature_classical":"c",)"
       R"("authority_key_id":"a"},["b","d","p"],["e","f",null]])",
       R"([{"authority_key_id":"a","scrub_signature_classical":"c"},)"
       R"({"authority_key_id":"b","scrub_signature_classical":"d","scrub_signature_pqc":"p"},)"
       R"({"authority_key_id":"e","scrub_signature_classical":"f"}])"},
      // Two by the same key stay, in order.
      {R"([["a","1"],["a","2"]])", R"([{"authority_key_id":"a","scrub_signature_classical":"1"},)"
                                   R"({"authority_key_id":"a","scrub_signature_classical":"2"}])"},
  };
  // The list read from text is the reference. Reading the parsed input, the tree made from the
  // list and the written text must each give the same list, so the text and tree paths cannot
  // drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto list = read_cosignatures_text(c.given);
    EXPECT_EQ(write_cosignatures(list), c.written);
    EXPECT_EQ(read_cosignatures(json::parse(c.given)), list);
    EXPECT_EQ(read_cosignatures(cosignatures_value(list)), list);
    EXPECT_EQ(read_cosignatures_text(write_cosignatures(list)), list);
  }
  auto list = read_cosignatures_text(R"([["b","d","p"]])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (RosterCosignature{"b", "d", "p"}));
}

TEST(RosterCosignatureCodec, RefusalTexts) {
  struct Case {
    const char* given;
    const char* error;
  };
  // The columns tell where reading stopped. A map in place of the list is refused before anything
  // is consumed, at column 0, while null is consumed first and gives 4. A missing member is
  // reported at the closing brace, column 25, and a duplicate at the end of the repeated key,
  // column 43. In the positional form the third element may be left out, but a fourth is refused
  // at its first character, column 15.
  const Case cases[] = {
      {R"({"authority_key_id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"([{"authority_key_id":"a"}])",
       "missing field `scrub_signature_classical` at line 1 "
       "column 25"},
      {R"([{"authority_key_id":"a","authority_key_id":"a"}])",
       "duplicate field `authority_key_id` at line 1 column 43"},
      {R"([["a"]])",
       "invalid length 1, expected struct RosterCosignature with 3 elements at line 1 column 6"},
      {R"([["a","c","p",null]])", "trailing characters at line 1 column 15"},
      {R"([["a","c"],7])",
       "invalid type: integer `7`, expected struct RosterCosignature at line 1 column 12"},
      {R"([["a","c",5]])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([["a","c"]] x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(error_of([&] { read_cosignatures_text(c.given); }), c.error);
  }
  // A parsed tree has no text positions, so this message carries no line or column. The same
  // surplus element also gets a different wording here than the "trailing characters" of the text
  // reader.
  EXPECT_EQ(error_of([] { read_cosignatures(json::parse(R"([["a","c","p",null]])")); }),
            "invalid length 4, expected fewer elements in array");
}

TEST(ThresholdSignatureCodec, ReadAndWrite) {
  struct Case {
    const char* given;
    const char* written;
  };
  // An absent third element, an absent member and an explicit null all mean that there is no
  // second signature, and the writer then leaves the member out.
  const Case cases[] = {
      {R"({"member_id":"A1","ed25519_signature_base64":"e"})",
       R"({"member_id":"A1","ed25519_signature_base64":"e"})"},
      {R"({"mldsa65_signature_base64":null,"member_id":"A1","ed25519_signature_base64":"e"})",
       R"({"member_id":"A1","ed25519_signature_base64":"e"})"},
      {R"(["A1","e"])", R"({"member_id":"A1","ed25519_signature_base64":"e"})"},
      {R"(["A1","e","m"])",
       R"({"member_id":"A1","ed25519_signature_base64":"e","mldsa65_signature_base64":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ThresholdSignature share = read_threshold_signature_text(c.given);
    EXPECT_EQ(write_threshold_signature(share), c.written);
    EXPECT_EQ(read_threshold_signature_bytes(std::string_view(c.given)), share);
    EXPECT_EQ(read_threshold_signature(json::parse(c.given)), share);
    EXPECT_EQ(read_threshold_signature(threshold_signature_value(share)), share);
  }
  // Founder shares carry halves of 88 and 4412 base64 characters; the codec keeps them whole.
  const ThresholdSignature founder{"B1", std::string(86, 'A') + "==", std::string(4412, 'Q')};
  // The sizes are well-formed base64 lengths: 88 characters with two padding signs hold 64 bytes,
  // and 4412 characters without padding hold 3309.
  EXPECT_EQ(read_threshold_signature_text(write_threshold_signature(founder)), founder);
}

TEST(ThresholdSignatureCodec, RefusalTexts) {
  struct Case {
    const char* given;
    const char* error;
  };
  // A wrong value type is reported at the end of the offending token: the digit 5 is character 46
  // in the first row and 77 in the second.
  const Case cases[] = {
      {R"({"member_id":"A1","ed25519_signature_base64":5})",
       "invalid type: integer `5`, expected a string at line 1 column 46"},
      {R"({"member_id":"A1","ed25519_signature_base64":"e","mldsa65_signature_base64":5})",
       "invalid type: integer `5`, expected a string at line 1 column 77"},
      {R"({"ed25519_signature_base64":"e"})", "missing field `member_id` at line 1 column 32"},
      {R"(["A1"])",
       "invalid length 1, expected struct ThresholdSignature with 3 elements at line 1 column 6"},
      {R"(["A1","e","m","x"])", "trailing characters at line 1 column 15"},
      {"true",
       "invalid type: boolean `true`, expected struct ThresholdSignature at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(error_of([&] { read_threshold_signature_text(c.given); }), c.error);
  }
  // The byte 0xff cannot occur in UTF-8, so the reader has to refuse the string. In the literal,
  // the escaped quote after \xff also ends the hex escape, which would otherwise take in any hex
  // digits that followed. Only the first 26 characters are compared, which leaves out the
  // position.
  EXPECT_EQ(error_of([] {
              read_threshold_signature_bytes(std::string_view("[\"A\xff\",\"e\"]"));
            }).substr(0, 26),
            "invalid unicode code point");
}

}  // namespace
}  // namespace fenra::codecs
