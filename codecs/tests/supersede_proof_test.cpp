/*
 * Pins how a GroupSupersedeProof is read, written and refused, with its free-form change envelope
 * and its list of quorum signatures. Accepted inputs pass through the text, byte and tree readers
 * and back through both writers, always to an equal proof. The envelope gets a separate check on
 * its canonical bytes, because signatures depend on them. Refusals are compared as full text, and
 * the optional readers add null as a valid way to say there is no proof.
 */
#include "fenra/codecs/supersede_proof.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::GroupSupersedeProof;
using test_support::error_of;

TEST(SupersedeProofCodec, WrittenForm) {
  struct Case {
    const char* given;
    const char* written;
  };
  // The envelope can be any JSON value, so null and 7 are both kept and written. A signature share
  // may be an array or an object; B1 has no ML-DSA part and its member is omitted, not written as
  // null. Numbers keep their spelling, so 1.50 doesn't become 1.5 and 1e2 doesn't become 100.
  const Case cases[] = {
      {R"({"prior_persist_row_hash":"ab","change_envelope":null,"quorum_signatures":[]})",
       R"({"prior_persist_row_hash":"ab","change_envelope":null,"quorum_signatures":[]})"},
      // Members in any order; unknown ones (a stray `signatures`) are dropped.
      {R"({"signatures":[1],"quorum_signatures":[["A1","e","m"],{"member_id":"B1",)"
       R"("ed25519_signature_base64":"f"}],"change_envelope":7,"prior_persist_row_hash":"ab"})",
       R"({"prior_persist_row_hash":"ab","change_envelope":7,"quorum_signatures":[)"
       R"({"member_id":"A1","ed25519_signature_base64":"e","mldsa65_signature_base64":"m"},)"
       R"({"member_id":"B1","ed25519_signature_base64":"f"}]})"},
      // The array form, with the envelope's keys written in byte order and numbers kept.
      {R"(["ab",{"roster":["b","a"],"kind":"add","Z":1.50,"n":1e2},[]])",
       R"({"prior_persist_row_hash":"ab",)"
       R"("change_envelope":{"Z":1.50,"kind":"add","n":1e2,"roster":["b","a"]},)"
       R"("quorum_signatures":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    GroupSupersedeProof proof = read_supersede_proof_text(c.given);
    EXPECT_EQ(write_supersede_proof(proof), c.written);
    // Normalised output must be stable input: reading what was written gives the same proof, as
    // does the value tree further down.
    EXPECT_EQ(read_supersede_proof_text(write_supersede_proof(proof)), proof);
    EXPECT_EQ(read_supersede_proof_bytes(std::string_view(c.given)), proof);
    EXPECT_EQ(read_supersede_proof(json::parse(c.given)), proof);
    EXPECT_EQ(read_supersede_proof(supersede_proof_value(proof)), proof);
  }
}

// The quorum signs the envelope's canonical bytes, which the key-ordered tree leaves unchanged.
TEST(SupersedeProofCodec, EnvelopeCanonicalBytesSurviveTheRoundTrip) {
  // Keys stand out of order at the top, inside `z` and inside the array element, and `m` uses an
  // escape, so the check covers nested sorting and string decoding.
  const char* envelope = R"({"z":{"b":2,"a":1},"a":[3,{"y":0,"x":true}],"m":"\u00e9"})";
  GroupSupersedeProof proof = read_supersede_proof_text(
      std::string(R"({"prior_persist_row_hash":"ab","quorum_signatures":[],"change_envelope":)") +
      envelope + "}");
  EXPECT_EQ(json::jcs_canonical_bytes(proof.change_envelope),
            json::jcs_canonical_bytes(json::parse(envelope)));
  // A second pass through the writer must not alter the bytes either, or signatures over the
  // envelope would stop matching after storage and reload.
  GroupSupersedeProof again = read_supersede_proof_text(write_supersede_proof(proof));
  EXPECT_EQ(json::jcs_canonical_bytes(again.change_envelope),
            json::jcs_canonical_bytes(json::parse(envelope)));
}

TEST(SupersedeProofCodec, RefusalTexts) {
  struct Case {
    const char* given;
    const char* error;
  };
  // An absent envelope is an error although a null one is accepted. A missing member is reported
  // at the closing brace (column 54), and a short array at its closing bracket (column 11). In the
  // share case the two-element A1 passes, since the third part is optional, and B1 with one
  // element fails. The repeated member is caught at the end of its second key, column 96, before
  // its value is read.
  const Case cases[] = {
      {R"({"prior_persist_row_hash":"ab","change_envelope":null})",
       "missing field `quorum_signatures` at line 1 column 54"},
      {R"({"prior_persist_row_hash":"ab","quorum_signatures":[]})",
       "missing field `change_envelope` at line 1 column 54"},
      {R"(["ab",null])",
       "invalid length 2, expected struct GroupSupersedeProof with 3 elements at line 1 column 11"},
      {R"(["ab",null,[],1])", "trailing characters at line 1 column 15"},
      {R"(["ab",null,null])", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"([null,null,[]])", "invalid type: null, expected a string at line 1 column 5"},
      // One bad share fails the proof.
      {R"(["ab",null,[["A1","e"],["B1"]]])",
       "invalid length 1, expected struct ThresholdSignature with 3 elements at line 1 column 29"},
      // A repeated member is refused even when both values agree.
      {R"({"prior_persist_row_hash":"ab","change_envelope":null,"quorum_signatures":[],)"
       R"("quorum_signatures":[]})",
       "duplicate field `quorum_signatures` at line 1 column 96"},
      {"{}", "missing field `prior_persist_row_hash` at line 1 column 2"},
      {R"({"prior_persist_row_hash":7,"change_envelope":null,"quorum_signatures":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 27"},
      {"[]",
       "invalid length 0, expected struct GroupSupersedeProof with 3 elements at line 1 "
       "column 2"},
      {"\"proof\"",
       "invalid type: string \"proof\", expected struct GroupSupersedeProof at line 1 "
       "column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(error_of([&] { read_supersede_proof_text(c.given); }), c.error);
  }
}

TEST(SupersedeProofCodec, OptionalProof) {
  // Null gives an empty optional, even with whitespace around it.
  EXPECT_FALSE(read_optional_supersede_proof_text(" null "));
  EXPECT_FALSE(read_optional_supersede_proof(json::parse("null")));
  const char* text = R"(["ab",null,[]])";
  EXPECT_EQ(read_optional_supersede_proof_text(text), read_supersede_proof_text(text));
  EXPECT_EQ(read_optional_supersede_proof(json::parse(text)), read_supersede_proof_text(text));
  // Null doesn't end the checks: the text after it is still examined, and the `x` stands at column
  // 6.
  EXPECT_EQ(error_of([] { read_optional_supersede_proof_text("null x"); }),
            "trailing characters at line 1 column 6");
  // Empty text is not taken as an absent proof; only an explicit null is.
  EXPECT_EQ(error_of([] { read_optional_supersede_proof_text(""); }),
            "EOF while parsing a value at line 1 column 0");
  // A tree has no positions, so the text ends without a line and column.
  EXPECT_EQ(error_of([] { read_optional_supersede_proof(json::parse("5")); }),
            "invalid type: integer `5`, expected struct GroupSupersedeProof");
}

}  // namespace
}  // namespace fenra::codecs
