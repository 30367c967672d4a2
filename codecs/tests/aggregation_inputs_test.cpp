/*
 * Checks the thirteen-member aggregation inputs record in object and array form, what defaults
 * apply, and which inputs are refused. One full document is the base: it is read, written back
 * unchanged, matched against its array form, and edited by a lambda to make most of the bad cases.
 */
#include "fenra/codecs/aggregation_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::AggregationMetaVerifyInputsV1;
using test_support::parse_message_of;

// `source_count` is 2^32 - 1, the largest value a u32 takes.
const std::string kFull =
    R"({"version":3,"content_id":"a","corpus_kind":"k","tier":1,"aggregation_algorithm_id":"m",)"
    R"("source_count":4294967295,"n_eff":2,"max_source_multiplicity":1,"mass_commitment_hex":)"
    R"("ff","member_commitment_hex":"ee","noise_floor_descriptor":"n","sig_ed25519_b64":"e",)"
    R"("sig_ml_dsa_65_b64":""})";

TEST(AggregationInputsCodec, DefaultsAndForms) {
  const AggregationMetaVerifyInputsV1 full = read_aggregation_inputs_text(kFull);
  EXPECT_EQ(full.source_count, 4294967295u);
  EXPECT_EQ(full.mass_commitment_hex, "ff");
  EXPECT_EQ(write_aggregation_inputs(full), kFull);

  // Leaves out the three members with defaults, reverses the order of the rest and adds an unknown
  // one.
  const AggregationMetaVerifyInputsV1 bare = read_aggregation_inputs_text(
      R"({"sig_ml_dsa_65_b64":"","sig_ed25519_b64":"e","noise_floor_descriptor":"n",)"
      R"("member_commitment_hex":"ee","source_count":1,"aggregation_algorithm_id":"m",)"
      R"("tier":1,"corpus_kind":"k","content_id":"a","version":1,"extra":[1]})");
  EXPECT_EQ(bare.n_eff, 0u);
  EXPECT_EQ(bare.max_source_multiplicity, 0u);
  EXPECT_EQ(bare.mass_commitment_hex, "");

  EXPECT_EQ(
      read_aggregation_inputs_text(R"([3,"a","k",1,"m",4294967295,2,1,"ff","ee","n","e",""])"),
      full);
}

TEST(AggregationInputsCodec, Refusals) {
  // `from` must occur in the full text: a failed `find` gives npos, and `replace` would then throw
  // out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kFull;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Null is refused even where absence would give a default. In the array form defaults do not
  // help: six elements stop at index 6, `n_eff`, which the object form may omit.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {with(R"("n_eff":2)", R"("n_eff":null)"), "invalid type: null, expected u32"},
      {with(R"("mass_commitment_hex":"ff")", R"("mass_commitment_hex":null)"),
       "invalid type: null, expected a string"},
      {with(R"("tier":1)", R"("tier":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("version":3)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("source_count":4294967295)", R"("source_count":2.5)"),
       "invalid type: floating point `2.5`, expected u32"},
      {with(R"("sig_ed25519_b64":"e",)", ""), "missing field `sig_ed25519_b64`"},
      {with(R"("tier":1)", R"("tier":1,"tier":1)"), "duplicate field `tier`"},
      {R"([3,"a","k",1,"m",1,2,1,"ff","ee","n","e"])",
       "invalid length 12, expected struct AggregationMetaVerifyInputsV1 with 13 elements"},
      {R"([3,"a","k",1,"m",1])",
       "invalid length 6, expected struct AggregationMetaVerifyInputsV1 with 13 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Messages are compared without line and column.
    EXPECT_EQ(parse_message_of([&] { read_aggregation_inputs_text(c.text); }), c.message);
  }
}

}  // namespace
}  // namespace fenra::codecs
