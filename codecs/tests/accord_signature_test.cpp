/*
 * Pins the JSON forms of accord signature lists, refusal reasons and delivery attestations, and
 * the byte layouts that get signed for the attestations. A shared refusal with fixed values feeds
 * the layout, error and JSON tests, each changing only what it needs, so altering it shifts
 * expected bytes and texts in several places. Expected layouts are assembled piece by piece and
 * then checked a second time by total size. Hash decoding failures are told apart by error kind as
 * well as by text.
 */
#include "fenra/codecs/accord_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AccordSignature;
using records::DelegationSubReason;
using records::DeliveryAttestation;
using records::DeliveryRefusalAttestation;
using records::DeliveryTransport;
using records::RefusalReason;

std::vector<AccordSignature> signatures(const std::string& text) {
  json::Reader reader(text);
  auto out = decode_accord_signatures(reader);
  reader.finish();
  return out;
}

std::string signatures_error(const std::string& text) {
  try {
    signatures(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(AccordSignatureList, AcceptedForms) {
  EXPECT_TRUE(signatures("[]").empty());
  const std::vector<AccordSignature> want = {{"a", "e1", std::nullopt},
                                             {"b", "e2", std::nullopt},
                                             {"c", "e3", "m3"},
                                             {"a", "e1", std::nullopt}};
  // Objects may have their members in any order and may hold a null or an unknown one, while the
  // array form may omit its third element.
  EXPECT_EQ(signatures(R"([{"key_id":"a","signature_ed25519_base64":"e1"},)"
                       R"({"signature_ml_dsa_65_base64":null,"x":[1],"key_id":"b",)"
                       R"("signature_ed25519_base64":"e2"},["c","e3","m3"],["a","e1"]])"),
            want);  // order and repeats kept
}

TEST(AccordSignatureList, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The map is refused at column 0, before any character is consumed. A one-element inner array
  // fails with length 1 because the second element is required, though the third is not.
  const Case cases[] = {
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"(["k"])",
       "invalid type: string \"k\", expected struct AccordSignature at line 1 column 4"},
      {R"([["k"]])",
       "invalid length 1, expected struct AccordSignature with 3 elements at line 1 column 6"},
      {R"([["k","e","m","x"]])", "trailing characters at line 1 column 15"},
      {R"([{"key_id":"k"}])", "missing field `signature_ed25519_base64` at line 1 column 15"},
      {R"([{"x":1}])", "missing field `key_id` at line 1 column 8"},
      {R"([{"key_id":"k","key_id":"k"}])", "duplicate field `key_id` at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signatures_error(c.text), c.error);
  }
}

TEST(RefusalReasonForm, TheFourShapes) {
  struct Case {
    RefusalReason reason;
    const char* text;
  };
  // Counts are written only for the insufficient case and the scope with its nested reason only
  // for delegation; the two other kinds carry `kind` alone, so their zero counts do not show.
  const Case cases[] = {
      {RefusalReason::insufficient_accord_signatures(3, 5),
       R"({"kind":"insufficient_accord_signatures","found":3,"required":5})"},
      {{RefusalReason::Kind::InvalidAccordSignature, 0, 0, {}, {}},
       R"({"kind":"invalid_accord_signature"})"},
      {{RefusalReason::Kind::NoAccordHoldersConfigured, 0, 0, {}, {}},
       R"({"kind":"no_accord_holders_configured"})"},
      {RefusalReason::delegation_not_authorized("family", DelegationSubReason::BeyondDepthCap),
       R"({"kind":"delegation_not_authorized","required_scope":"family",)"
       R"("sub_reason":{"kind":"beyond_depth_cap"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_refusal_reason(c.reason), c.text);
    EXPECT_EQ(read_refusal_reason_text(c.text), c.reason);
  }
}

// 32 bytes make ten groups of three and two bytes over, so the text is 44 characters long and ends
// in one `=`.
const std::string kHash = base::base64_encode(std::vector<std::uint8_t>(32, 0xab));

DeliveryRefusalAttestation refusal() {
  DeliveryRefusalAttestation r;
  r.announcement_id = "ann";
  r.announcement_canonical_hash_base64 = kHash;
  r.peer_key_id = "node";
  r.peer_pubkey_ed25519_base64 = "PK==";
  // 1 s plus 2.999999 ms; the signed bytes cut this to 1002, while the JSON text keeps all nine
  // fraction digits.
  r.refused_at = base::Instant{1, 2'999'999};  // 1002 ms
  r.transport_id = DeliveryTransport::Other;
  r.refusal_reason = RefusalReason::insufficient_accord_signatures(3, 5);
  r.signature_classical_base64 = "sig";
  return r;
}

// Shifts from 56 down to 0 give the length as eight bytes, most significant first.
void lp(std::vector<std::uint8_t>& out, std::string_view s) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back((s.size() >> shift) & 0xff);
  out.insert(out.end(), s.begin(), s.end());
}

TEST(ReceiptSigningBytes, RefusalLayout) {
  std::string_view tag = "fenra-edge-delivery-refusal-attestation-v1";
  std::vector<std::uint8_t> want(tag.begin(), tag.end());
  lp(want, "ann");
  // The hash is added as its 32 decoded bytes without a length, since its size is fixed.
  want.insert(want.end(), 32, 0xab);
  lp(want, "node");
  lp(want, "PK==");
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0x03, 0xea});
  lp(want, "other");
  lp(want, R"({"kind":"insufficient_accord_signatures","found":3,"required":5})");
  const auto got = refusal_attestation_signing_bytes(refusal());
  EXPECT_EQ(got, want);
  // 122 is the 42-byte tag, five 8-byte lengths, the 32-byte hash and the 8-byte time; the rest
  // are the string lengths, 64 being the JSON reason.
  EXPECT_EQ(got.size(), 122u + 3 + 4 + 4 + 5 + 64);
  // Signatures are not covered.
  DeliveryRefusalAttestation other = refusal();
  other.signature_pqc_base64 = "pq";
  other.signature_classical_base64 = "x";
  EXPECT_EQ(refusal_attestation_signing_bytes(other), want);
}

TEST(ReceiptSigningBytes, DeliveryLayout) {
  DeliveryAttestation d;
  d.announcement_id = "a";
  d.announcement_canonical_hash_base64 = kHash;
  d.peer_key_id = "n";
  d.peer_pubkey_ed25519_base64 = "p";
  d.received_at = base::Instant{0, 0};
  // This name has to map to the Reticulum transport, whose word is what the layout below contains.
  d.transport_id = records::delivery_transport_for("bravindle");
  std::string_view tag = "fenra-edge-delivery-attestation-v1";
  std::vector<std::uint8_t> want(tag.begin(), tag.end());
  lp(want, "a");
  want.insert(want.end(), 32, 0xab);
  lp(want, "n");
  lp(want, "p");
  want.insert(want.end(), 8, 0);
  lp(want, "reticulum");
  EXPECT_EQ(delivery_attestation_signing_bytes(d), want);
  // 34 for the tag, 32 for four lengths, 32 for the hash and 8 for the time make 106.
  EXPECT_EQ(want.size(), 106u + 3 + 9);
}

TEST(ReceiptSigningBytes, BadHashesYieldNoBytes) {
  DeliveryRefusalAttestation r = refusal();
  // Cutting the last character removes the `=` padding, so decoding itself fails.
  r.announcement_canonical_hash_base64 = kHash.substr(0, 43);
  try {
    refusal_attestation_signing_bytes(r);
    // Reached only if nothing was thrown; without it a silent success would pass the test.
    ADD_FAILURE();
  } catch (const DeliveryAttestationFieldError& e) {
    EXPECT_EQ(e.kind(), DeliveryAttestationFieldError::Kind::hash_base64);
    EXPECT_EQ(e.detail().rfind("announcement_canonical_hash_base64 base64: ", 0), 0u);
    EXPECT_EQ(std::string(e.what()), "delivery attestation field decode: " + e.detail());
  }
  // Valid base64 this time, but of 16 bytes, so the length check is the one that fails.
  r.announcement_canonical_hash_base64 = base::base64_encode(std::vector<std::uint8_t>(16, 1));
  try {
    refusal_attestation_signing_bytes(r);
    ADD_FAILURE();
  } catch (const DeliveryAttestationFieldError& e) {
    EXPECT_EQ(e.kind(), DeliveryAttestationFieldError::Kind::hash_length);
    EXPECT_STREQ(e.what(),
                 "delivery attestation field decode: announcement_canonical_hash_base64 must "
                 "decode to 32 bytes (got 16)");
  }
}

TEST(ReceiptSigningBytes, FieldErrorTextIsThePrefixAndTheDetailUnchanged) {
  const struct {
    const char* detail;
    const char* text;
  } cases[] = {
      {"x", "delivery attestation field decode: x"},
      {"", "delivery attestation field decode: "},
      {"\"quoted\"\n", "delivery attestation field decode: \"quoted\"\n"},
  };
  for (const auto& c : cases) {
    const DeliveryAttestationFieldError e(DeliveryAttestationFieldError::Kind::hash_length, c.detail);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.detail(), c.detail);
  }
}

TEST(ReceiptJson, MembersInEmitterOrder) {
  const std::string text = write_delivery_refusal_attestation(refusal());
  // The unset `signature_pqc_base64` is left out rather than written as null.
  EXPECT_EQ(text, R"({"announcement_id":"ann","announcement_canonical_hash_base64":")" + kHash +
                      R"(","peer_key_id":"node","peer_pubkey_ed25519_base64":"PK==",)"
                      R"("refused_at":"1970-01-01T00:00:01.002999999Z","transport_id":"other",)"
                      R"("refusal_reason":{"kind":"insufficient_accord_signatures","found":3,)"
                      R"("required":5},"signature_classical_base64":"sig"})");
  EXPECT_EQ(read_delivery_refusal_attestation_text(text), refusal());
}

TEST(DeliveryTransportMapping, FromTransportNames) {
  EXPECT_EQ(records::delivery_transport_for("reticulum-rs"), DeliveryTransport::Reticulum);
  EXPECT_EQ(records::delivery_transport_for("http"), DeliveryTransport::HttpOverTls);
  // `tcp_tls` gives Other, not the HTTP over TLS transport, despite the similar name.
  EXPECT_EQ(records::delivery_transport_for("tcp_tls"), DeliveryTransport::Other);
}

}  // namespace
}  // namespace fenra::codecs
