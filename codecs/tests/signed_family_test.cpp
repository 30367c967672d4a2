/*
 * Pins how a SignedFamily is read and written around the nested family in kFamily. Accepted inputs
 * go through the text reader, the tree reader and both writers, and all must agree on one record.
 * Refused inputs go through read_error, which hands back the full text of the json::ParseError for
 * an exact match.
 */
#include "fenra/codecs/signed_family.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::SignedFamily;

// The family as its own writer emits it (`consensus_protocol_entrenched` always written).
const std::string kFamily =
    R"({"family_key_id":"fam","family_name":"F","members":[{"key_id":"a1",)"
    R"("joined_at":"2026-05-01T00:00:00Z"}],"founded_at":"2026-05-01T00:00:00Z",)"
    R"("consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
    R"("persist_row_hash":"h"})";

std::string read_error(const std::string& text) {
  try {
    read_signed_family_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(SignedFamilyCodec, OnlyTheFamilyIsRequired) {
  // The output when only the family is given: the two string fields still appear, as empty
  // strings, while an absent PQC signature, an absent or null proof and an absent or empty
  // cosignature list are left out.
  const std::string bare =
      R"({"family":)" + kFamily + R"(,"authority_key_id":"","scrub_signature_classical":""})";
  struct Case {
    std::string text;
    std::string written;
  };
  // Array input may stop after any of the positions tried here, one or two, and the rest take
  // their defaults. A cosignature given as an array comes back as an object.
  const Case cases[] = {
      {R"({"family":)" + kFamily + "}", bare},
      {"[" + kFamily + "]", bare},
      {R"({"family":)" + kFamily + R"(,"supersede_proof":null,"cosignatures":[]})", bare},
      {"[" + kFamily + R"(,"auth"])",
       R"({"family":)" + kFamily + R"(,"authority_key_id":"auth","scrub_signature_classical":""})"},
      // Every field, the proof's envelope written back in key order.
      {R"({"cosignatures":[["c2","cc"]],"supersede_proof":{"prior_persist_row_hash":"p",)"
       R"("change_envelope":{"z":1,"a":2},"quorum_signatures":[]},"scrub_signature_pqc":"q",)"
       R"("scrub_signature_classical":"c","authority_key_id":"auth","family":)" +
           kFamily + "}",
       R"({"family":)" + kFamily +
           R"(,"authority_key_id":"auth","scrub_signature_classical":"c",)"
           R"("scrub_signature_pqc":"q","supersede_proof":{"prior_persist_row_hash":"p",)"
           R"("change_envelope":{"a":2,"z":1},"quorum_signatures":[]},)"
           R"("cosignatures":[{"authority_key_id":"c2","scrub_signature_classical":"cc"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SignedFamily family = read_signed_family_bytes(c.text);
    EXPECT_EQ(write_signed_family(family), c.written);
    EXPECT_EQ(read_signed_family(json::parse(c.text)), family);
    EXPECT_EQ(signed_family_value(family), json::parse(c.written));
  }
}

TEST(SignedFamilyCodec, RefusalsKeepTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns follow from kFamily's 235 bytes: the repeated key ends at 10 + 235 + 9 = 254, and is
  // refused before its value, which the text doesn't even contain. Absent members have defaults,
  // but an explicit null for the classical signature or the cosignatures is an error. In the last
  // case six elements are read and the seventh, at column 259, is refused.
  const Case cases[] = {
      {R"({"authority_key_id":"a"})", "missing field `family` at line 1 column 24"},
      {"[]", "invalid length 0, expected struct SignedFamily with 6 elements at line 1 column 2"},
      {R"({"family":)" + kFamily + R"(,"family":)",
       "duplicate field `family` at line 1 column 254"},
      {R"({"family":)" + kFamily + R"(,"cosignatures":[{"authority_key_id":"c"}]})",
       "missing field `scrub_signature_classical` at line 1 column 286"},
      {R"({"family":)" + kFamily + R"(,"scrub_signature_classical":null})",
       "invalid type: null, expected a string at line 1 column 278"},
      {R"({"family":)" + kFamily + R"(,"cosignatures":null})",
       "invalid type: null, expected a sequence at line 1 column 265"},
      {"[" + kFamily + R"(,"a","c",null,null,[],7])", "trailing characters at line 1 column 259"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
