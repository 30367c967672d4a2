/*
 * Checks the testimonial witness codec in both directions: accepted JSON comes out normalised, and
 * refused JSON gives an exact error text with its position. Two helpers turn the writer's output
 * and the reader's exceptions into strings for comparison. The last case drives a reader directly
 * instead of parsing a whole text.
 */
#include "fenra/codecs/witness.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::TestimonialWitness;

std::string write(const TestimonialWitness& witness) {
  std::string out;
  write_testimonial_witness(witness, out);
  return out;
}

// Accepted text gives an empty string, so a refusal that stops happening fails the comparison.
std::string error_of(const std::string& text) {
  try {
    read_testimonial_witness_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(TestimonialWitnessCodec, RoundTripsWithOffsetsFoldedToUtc) {
  const TestimonialWitness witness = read_testimonial_witness_text(
      R"({"issued_at":"2024-05-01T12:00:00+02:00","extra":{"a":[1]},"issuer_key_id":"k",)"
      R"("payload":{"z":1.50,"a":null},"kind":"seen"})");
  // The +02:00 offset folds 12:00 to 10:00Z, unknown `extra` is dropped, payload keys come out
  // sorted, and 1.50 keeps its trailing zero.
  EXPECT_EQ(write(witness), R"({"kind":"seen","payload":{"a":null,"z":1.50},"issuer_key_id":"k",)"
                            R"("issued_at":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(read_testimonial_witness_text(write(witness)), witness);
  EXPECT_EQ(
      read_testimonial_witness_text(R"(["seen",{"a":null,"z":1.50},"k","2024-05-01T10:00:00Z"])"),
      witness);
  // Here members are sorted by name, unlike the writer's fixed order.
  EXPECT_EQ(json::write_compact(testimonial_witness_value(witness)),
            R"({"issued_at":"2024-05-01T10:00:00Z","issuer_key_id":"k","kind":"seen",)"
            R"("payload":{"a":null,"z":1.50}})");
}

TEST(TestimonialWitnessCodec, NullPayloadAndFractionalSeconds) {
  const TestimonialWitness witness = read_testimonial_witness_text(
      R"({"kind":"","payload":null,"issuer_key_id":"","issued_at":"2024-05-01T10:00:01.5Z"})");
  EXPECT_TRUE(witness.payload.is_null());
  // A fraction of .5 is written with three digits, .500.
  EXPECT_EQ(
      write(witness),
      R"({"kind":"","payload":null,"issuer_key_id":"","issued_at":"2024-05-01T10:00:01.500Z"})");
}

TEST(TestimonialWitnessCodec, RefusedForms) {
  EXPECT_EQ(error_of(R"({"kind":"k","issuer_key_id":"i","issued_at":"2024-05-01T10:00:00Z"})"),
            "missing field `payload` at line 1 column 67");
  EXPECT_EQ(error_of(R"(["k",null,"i"])"),
            "invalid length 3, expected struct TestimonialWitness with 4 elements at line 1 column "
            "14");
  EXPECT_EQ(error_of(R"(["k",null,"i","2024-05-01T10:00:00Z",1])"),
            "trailing characters at line 1 column 38");
  EXPECT_EQ(error_of(R"("k")"),
            "invalid type: string \"k\", expected struct TestimonialWitness at line 1 column 3");
  // Column 18 is the closing quote of the second key, so the duplicate is refused before its value
  // is read.
  EXPECT_EQ(error_of(R"({"kind":"k","kind":"k"})"), "duplicate field `kind` at line 1 column 18");
}

TEST(TestimonialWitnessCodec, NullAtTheMemberPositionIsNoWitness) {
  // A null gives an empty result, not a ParseError.
  json::Reader reader("null");
  EXPECT_FALSE(read_testimonial_witness(reader));
}

}  // namespace
}  // namespace fenra::codecs
