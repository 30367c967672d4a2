/*
 * Pins the JSON form of LineageHeadCosign in both directions. Texts are read and compared with a
 * record built by hand, and records are written and compared with exact texts, so member order
 * matters on output but not on input. Bad inputs go through read_error, which turns the thrown
 * ParseError into its message.
 */
#include "fenra/codecs/lineage_head_cosign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::LineageHeadCosign;

// An accepted text gives "", which matches none of the expected messages, so a missing refusal
// fails the comparison.
std::string read_error(const std::string& text) {
  try {
    read_lineage_head_cosign_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(LineageHeadCosignCodec, TimestampsAreTextAndSignaturesDefault) {
  const std::string bare =
      R"({"lineage_key_id":"l","head_digest_sha256_hex":"hd","head_asserted_at":"not a time",)"
      R"("signed_at":"2026-01-01T00:00:00+02:00","witness_key_id":"w","signature_classical":""})";
  // The fourth value, the prior digest, and the last, the PQC signature, are optionals. The
  // classical signature is a plain string whose default is "".
  const LineageHeadCosign expected{
      "l", "hd", "not a time", std::nullopt, "2026-01-01T00:00:00+02:00", "w", "", std::nullopt};
  // The array stops after six of eight elements, so both signatures take their defaults.
  const std::string forms[] = {
      R"({"witness_key_id":"w","signed_at":"2026-01-01T00:00:00+02:00",)"
      R"("head_asserted_at":"not a time","head_digest_sha256_hex":"hd","lineage_key_id":"l",)"
      R"("signature_pqc":null,"prior_head_digest_sha256_hex":null})",
      R"(["l","hd","not a time",null,"2026-01-01T00:00:00+02:00","w"])",
      bare,
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_lineage_head_cosign_bytes(text), expected);
  }
  EXPECT_EQ(write_lineage_head_cosign(expected), bare);

  const LineageHeadCosign full{"l", "hd", "t", "prior", "s", "w", "c", "p"};
  const std::string full_text =
      R"({"lineage_key_id":"l","head_digest_sha256_hex":"hd","head_asserted_at":"t",)"
      R"("prior_head_digest_sha256_hex":"prior","signed_at":"s","witness_key_id":"w",)"
      R"("signature_classical":"c","signature_pqc":"p"})";
  EXPECT_EQ(write_lineage_head_cosign(full), full_text);
  EXPECT_EQ(read_lineage_head_cosign(json::parse(full_text)), full);
  EXPECT_EQ(lineage_head_cosign_value(full), json::parse(full_text));
}

TEST(LineageHeadCosignCodec, RefusalsKeepTheirTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The length in the first message is the index of the first required element not found. Three
  // elements are given, index 3 is optional and is filled in, and index 4 (`signed_at`) is
  // required, hence 4.
  const Case cases[] = {
      {R"(["l","hd","t"])",
       "invalid length 4, expected struct LineageHeadCosign with 8 elements at line 1 column 14"},
      {R"({"signature_classical":null})",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"({"lineage_key_id":"l","head_digest_sha256_hex":"hd","head_asserted_at":"t",)"
       R"("witness_key_id":"w"})",
       "missing field `signed_at` at line 1 column 96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
