#include "fenra/codecs/envelope_signed.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::IdentityOccurrenceRevocation;
using records::SignedIdentityOccurrence;
using records::SignedIdentityOccurrenceRevocation;
using records::SignedTransportDestination;

const std::string kOccurrence =
    R"({"identity_key_id":"id","occurrence_key_id":"oc","device_class":"phone",)"
    R"("asserted_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"})";
const std::string kRevocation =
    R"({"identity_key_id":"id","occurrence_key_id":"oc","revoked_at":"2026-01-02T00:00:00Z",)"
    R"("effective_at":"2026-01-03T00:00:00Z","persist_row_hash":"h"})";
const std::string kDestination =
    R"({"occurrence_key_id":"oc","transport_kind":"https","destination":"d",)"
    R"("asserted_at":"2026-01-01T00:00:00Z","binding_provenance":"rooted","epoch":0})";
const std::string kSignature = R"({"ed25519_signature_base64":"e"})";

template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(IdentityOccurrenceRevocationCodec, WitnessSetIsLeftOutWhenEmpty) {
  const IdentityOccurrenceRevocation bare = read_identity_occurrence_revocation_bytes(kRevocation);
  EXPECT_TRUE(bare.witness_set.empty());
  EXPECT_FALSE(bare.reason);
  EXPECT_EQ(write_identity_occurrence_revocation(bare), kRevocation);

  const std::string full =
      R"({"identity_key_id":"id","occurrence_key_id":"oc","revoked_at":"2026-01-02T00:00:00Z",)"
      R"("effective_at":"2026-01-03T00:00:00Z","reason":"lost","witness_set":["w1"],)"
      R"("persist_row_hash":"h"})";
  const IdentityOccurrenceRevocation r = read_identity_occurrence_revocation_bytes(full);
  EXPECT_EQ(write_identity_occurrence_revocation(r), full);
  EXPECT_EQ(read_identity_occurrence_revocation_bytes(
                R"(["id","oc","2026-01-02T00:00:00Z","2026-01-03T00:00:00Z","lost",["w1"],"h"])"),
            r);
  EXPECT_EQ(identity_occurrence_revocation_value(r), json::parse(full));

  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"witness_set":null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"witness_set":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"(["id","oc","2026-01-02T00:00:00Z","2026-01-03T00:00:00Z"])",
       "invalid length 6, expected struct IdentityOccurrenceRevocation with 7 elements at line 1 "
       "column 57"},
      {R"(["id","oc","2026-01-02T00:00:00Z"])",
       "invalid length 3, expected struct IdentityOccurrenceRevocation with 7 elements at line 1 "
       "column 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_identity_occurrence_revocation_bytes, c.text), c.error);
  }
}

// The three wrappers share one table shape; each case names its reader and its record key.
TEST(EnvelopeSignedCodec, WrappersCarryEnvelopeAndSignatureUnchanged) {
  const std::string envelope = R"({"z":1,"a":{"y":[true],"b":null}})";
  const std::string ordered = R"({"a":{"b":null,"y":[true]},"z":1})";
  const std::string tail = R"(,"attesting_key_id":"att","signed_envelope":)";

  const std::string occurrence = R"({"identity_occurrence":)" + kOccurrence + tail + envelope +
                                 R"(,"signature":)" + kSignature + "}";
  const SignedIdentityOccurrence o = read_signed_identity_occurrence_bytes(occurrence);
  EXPECT_EQ(o.signed_envelope, json::parse(envelope));
  EXPECT_EQ(write_signed_identity_occurrence(o), R"({"identity_occurrence":)" + kOccurrence + tail +
                                                     ordered + R"(,"signature":)" + kSignature +
                                                     "}");
  EXPECT_EQ(read_signed_identity_occurrence_bytes("[" + kOccurrence + R"(,"att",)" + envelope +
                                                  "," + kSignature + "]"),
            o);

  const std::string revocation = R"({"identity_occurrence_revocation":)" + kRevocation + tail +
                                 "null" + R"(,"signature":["e","m"]})";
  const SignedIdentityOccurrenceRevocation r =
      read_signed_identity_occurrence_revocation_bytes(revocation);
  EXPECT_TRUE(r.signed_envelope.is_null());
  EXPECT_EQ(
      write_signed_identity_occurrence_revocation(r),
      R"({"identity_occurrence_revocation":)" + kRevocation + tail +
          R"(null,"signature":{"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"}})");

  const std::string destination = R"({"transport_destination":)" + kDestination + tail +
                                  R"("text","signature":)" + kSignature + "}";
  const SignedTransportDestination d = read_signed_transport_destination_bytes(destination);
  EXPECT_EQ(write_signed_transport_destination(d), destination);
  EXPECT_EQ(signed_transport_destination_value(d), json::parse(destination));
}

TEST(EnvelopeSignedCodec, EveryFieldIsRequired) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case occurrence_cases[] = {
      {R"({"identity_occurrence":)" + kOccurrence + R"(,"signed_envelope":{}})",
       "missing field `attesting_key_id` at line 1 column 177"},
      {R"({"identity_occurrence":)" + kOccurrence + R"(,"attesting_key_id":"a","signature":)" +
           kSignature + "}",
       "missing field `signed_envelope` at line 1 column 224"},
      {"[" + kOccurrence + R"(,"a",{}])",
       "invalid length 3, expected struct SignedIdentityOccurrence with 4 elements at line 1 "
       "column 141"},
  };
  for (const Case& c : occurrence_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_signed_identity_occurrence_bytes, c.text), c.error);
  }
  // A bare base64 string is no signature record.
  EXPECT_EQ(error_of(read_signed_transport_destination_bytes,
                     R"({"transport_destination":)" + kDestination +
                         R"(,"attesting_key_id":"a","signed_envelope":{},"signature":"AAAA"})"),
            "invalid type: string \"AAAA\", expected struct TransportBindingSignature at line 1 "
            "column 234");
}

}  // namespace
}  // namespace fenra::codecs
