/*
 * Pins the JSON form of a location proof and of the signed wrapper around it. Proof texts are
 * read, written again and compared with exact output, and the value tree is compared with the
 * parsed output. The wrapper tests build on the same bare proof, embedding its text in object and
 * array forms. Refusals are compared with their full messages, columns included, so changing the
 * shared text fragments shifts the expected columns.
 */
#include "fenra/codecs/location_proof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::LocationProof;
using records::SignedLocationProof;

// A run of members without braces, so that cases can add optional or repeated members after it. It
// is 105 characters long, which the expected columns below depend on.
const std::string kHead = R"("subject_key_id":"s","cell_id":"85283473fffffff","cell_resolution":5,)"
                          R"("asserted_at":"2026-01-01T00:00:00Z")";
// Built from kHead at start-up, so it has to stay below it: namespace-scope constants in one file
// are initialised from top to bottom.
const std::string kBare = "{" + kHead + R"(,"persist_row_hash":"h"})";

// Gives the parser's message, or "" when the text was accepted, which no expected error equals.
std::string proof_error(const std::string& text) {
  try {
    read_location_proof_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// An absent optional and an empty one are different values here. Null evidence disappears from the
// output, while `[]` is written back as `[]`; merging the two would lose that difference on a
// round trip.
TEST(LocationProofCodec, NoneIsLeftOutAndEmptyEvidenceIsKept) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The array form needs nulls at indexes 4 to 6 to keep `persist_row_hash` at its place. In the
  // last case the fraction .5 comes back as .500, because fractions are written in groups of three
  // digits.
  const Case cases[] = {
      {"{" + kHead +
           R"(,"valid_until":null,"attestation_evidence":null,"withdrawn_at":null,)"
           R"("persist_row_hash":"h"})",
       kBare},
      {R"(["s","85283473fffffff",5,"2026-01-01T00:00:00Z",null,null,null,"h"])", kBare},
      {"{" + kHead + R"(,"attestation_evidence":[],"persist_row_hash":"h"})",
       "{" + kHead + R"(,"attestation_evidence":[],"persist_row_hash":"h"})"},
      {"{" + kHead +
           R"(,"valid_until":"2026-02-01T00:00:00Z","attestation_evidence":[0,7,255],)"
           R"("withdrawn_at":"2026-01-15T00:00:00.5Z","persist_row_hash":"h"})",
       "{" + kHead +
           R"(,"valid_until":"2026-02-01T00:00:00Z","attestation_evidence":[0,7,255],)"
           R"("withdrawn_at":"2026-01-15T00:00:00.500Z","persist_row_hash":"h"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LocationProof proof = read_location_proof_bytes(c.text);
    EXPECT_EQ(write_location_proof(proof), c.written);
    // The writer and the value builder are separate ways out of the record, so both are held to
    // the same expected text.
    EXPECT_EQ(location_proof_value(proof), json::parse(c.written));
  }
  // Comparing the optional with a vector also checks that it is set: an unset optional is not
  // equal to an empty vector.
  EXPECT_EQ(read_location_proof_bytes("{" + kHead +
                                      R"(,"attestation_evidence":[],)"
                                      R"("persist_row_hash":"h"})")
                .attestation_evidence,
            std::vector<std::uint8_t>{});
}

TEST(LocationProofCodec, RefusalsKeepTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Evidence is a list of byte values, so a base64 string is refused and 256 is one past the
  // largest u8. Five array elements report length 7, as indexes 5 and 6 are optional and index 7
  // is required. Three elements report 3, since index 3 is required at once. The repeated key is
  // refused at its closing quote: brace 1, kHead 105, comma 1 and 17 characters of key make column
  // 124, before its value is read.
  const Case cases[] = {
      {"{" + kHead + R"(,"attestation_evidence":"AAE=","persist_row_hash":"h"})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 136"},
      {"{" + kHead + R"(,"attestation_evidence":[256],"persist_row_hash":"h"})",
       "invalid value: integer `256`, expected u8 at line 1 column 134"},
      {R"(["s","c",5,"2026-01-01T00:00:00Z","2026-02-01T00:00:00Z"])",
       "invalid length 7, expected struct LocationProof with 8 elements at line 1 column 57"},
      {R"(["s","c",5])",
       "invalid length 3, expected struct LocationProof with 8 elements at line 1 column 11"},
      {"{" + kHead + R"(,"cell_resolution":16,"persist_row_hash":"h"})",
       "duplicate field `cell_resolution` at line 1 column 124"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(proof_error(c.text), c.error);
  }
}

// The key id and the classical signature default to "" and are written even when empty, whereas an
// unset PQC signature is left out. Reading a bare wrapper and writing it therefore gives a longer
// text than the one read.
TEST(SignedLocationProofCodec, OnlyTheProofIsRequired) {
  const LocationProof proof = read_location_proof_bytes(kBare);
  const SignedLocationProof unsigned_proof{proof, "", "", std::nullopt};
  const std::string written =
      R"({"location_proof":)" + kBare + R"(,"authority_key_id":"","scrub_signature_classical":""})";
  // A one-element array is enough, because the three elements after the proof all have defaults.
  for (const std::string& text : {R"({"location_proof":)" + kBare + "}", "[" + kBare + "]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_signed_location_proof_bytes(text), unsigned_proof);
  }
  EXPECT_EQ(write_signed_location_proof(unsigned_proof), written);

  const SignedLocationProof full{proof, "auth", "c", "p"};
  const std::string full_text = R"({"location_proof":)" + kBare +
                                R"(,"authority_key_id":"auth","scrub_signature_classical":"c",)"
                                R"("scrub_signature_pqc":"p"})";
  EXPECT_EQ(write_signed_location_proof(full), full_text);
  EXPECT_EQ(read_signed_location_proof_bytes("[" + kBare + R"(,"auth","c","p"])"), full);
  EXPECT_EQ(read_signed_location_proof(json::parse(full_text)), full);

  struct Case {
    std::string text;
    const char* error;
  };
  // An empty array reports length 0, since the required proof sits at index 0. Null is refused for
  // the key id although leaving it out is allowed.
  const Case refusals[] = {
      {"[]",
       "invalid length 0, expected struct SignedLocationProof with 4 elements at line 1 "
       "column 2"},
      {R"({"location_proof":)" + kBare + R"(,"authority_key_id":null})",
       "invalid type: null, expected a string at line 1 column 172"},
      {R"({"authority_key_id":"a"})", "missing field `location_proof` at line 1 column 24"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.text);
    try {
      read_signed_location_proof_bytes(c.text);
      // Reached when the text was accepted. Without it, a refusal that stopped happening would
      // pass unnoticed, because the comparison is in the handler.
      ADD_FAILURE();
    } catch (const json::ParseError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace fenra::codecs
