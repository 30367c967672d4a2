/*
 * Checks how an attestation request becomes signed bytes and then a row. Stamping changes the
 * request in place, writing the instant and a mirror of the row's columns into its envelope, and
 * returns the canonical bytes to sign. Assembly then takes those bytes, a signature and the same
 * request, and reads the row's instants from the envelope rather than a clock. Stamping must
 * therefore come first, and a request altered in between is refused. The helpers keep request and
 * bytes together so that a test can spoil one step at a time.
 */
#include "fenra/engine/attestation_assembly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <span>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

// Passed to both stamping and assembly, so the signer in the envelope and in the row can be
// compared. It is also one of the ids accepted by the canonical id test.
constexpr std::string_view kSigner = "node-7-ab3xq2m4kd";

base::Instant at(std::string_view text) { return base::parse_rfc3339_strict(text); }

// Assembly never verifies: any bytes stand in for the two signature halves.
records::HybridSignature fixed_signature() {
  records::HybridSignature signature;
  // The two halves are filled with different bytes, so swapping them would show in the base64
  // checks on the row.
  signature.classical.signature.assign(64, 0x11);
  signature.pqc.signature.assign(3309, 0x22);
  return signature;
}

// The default envelope holds nothing but a dimension, so whatever else appears in it later was put
// there by stamping.
EmitAttestationInput scores_request(
    std::string_view envelope_json = R"({"dimension":"scores:v1"})") {
  return emit_input("scores", parse_envelope_core(base::json::parse(envelope_json)), "federation");
}

// A stamped request with the bytes made from it. They belong together: assembly needs the stamped
// request, not the one the caller started with.
struct Emitted {
  EmitAttestationInput request;
  std::string bytes;
};

// Takes the request by value, so the caller's own copy stays unstamped. The default instant has
// nine fractional digits, which makes the cut to milliseconds visible: .678912345 becomes .678.
Emitted stamp(EmitAttestationInput request,
              base::Instant now = at("2026-01-02T03:04:05.678912345Z")) {
  // Must run before the return moves the request away, because stamping writes into it.
  std::string bytes = stamp_and_canonicalize(request, kSigner, now);
  return {std::move(request), std::move(bytes)};
}

AssembledAttestation assemble_of(const Emitted& emitted) {
  return assemble(kSigner, emitted.bytes, fixed_signature(), emitted.request);
}

// Joins the error's kind token and its message, so a comparison fails if either changes. An
// exception of another type is not caught here and fails the test.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

TEST(AttestationAssembly, StampAndAssembleBindTheRowIntoTheSignedEnvelope) {
  const Emitted emitted = stamp(scores_request());
  const records::EnvelopeCore& envelope = emitted.request.attestation_envelope;
  ASSERT_TRUE(envelope.asserted_at);
  // The envelope carries text already cut to milliseconds. Assembly reads it back, so row and
  // signed bytes hold the same instant.
  EXPECT_EQ(*envelope.asserted_at, "2026-01-02T03:04:05.678Z");
  ASSERT_TRUE(envelope.row);
  // The pattern is that of a random (version 4) UUID: a 4 opens the third group and one of 8, 9, a
  // or b opens the fourth.
  EXPECT_TRUE(std::regex_match(
      envelope.row->attestation_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(envelope.row->attesting_key_id, kSigner);
  // The request named no attested key, so the signer attests itself.
  EXPECT_EQ(envelope.row->attested_key_id, kSigner);
  EXPECT_EQ(envelope.row->cohort_scope, "federation");
  EXPECT_FALSE(envelope.row->weight);
  // The bytes are exactly the RFC 8785 form of the stamped envelope.
  EXPECT_EQ(emitted.bytes, base::json::jcs_canonical_bytes(codecs::envelope_core_value(envelope)));

  const AssembledAttestation out = assemble_of(emitted);
  const records::Attestation& row = out.row;
  EXPECT_EQ(out.attestation_id, envelope.row->attestation_id);
  EXPECT_EQ(row.attestation_id, envelope.row->attestation_id);
  EXPECT_EQ(out.attesting_key_id, kSigner);
  EXPECT_EQ(row.attesting_key_id, kSigner);
  EXPECT_EQ(row.attested_key_id, row.attesting_key_id);
  EXPECT_EQ(row.scrub_key_id, kSigner);
  EXPECT_EQ(row.asserted_at, at("2026-01-02T03:04:05.678Z"));
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  // With no widened_at in the envelope, the scrub and completion instants both fall back to
  // asserted_at.
  EXPECT_EQ(row.pqc_completed_at, row.asserted_at);
  EXPECT_FALSE(row.expires_at);
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(emitted.bytes.data()), emitted.bytes.size());
  // The content hash is taken over the canonical bytes themselves, the same bytes that are signed.
  EXPECT_EQ(row.original_content_hash, base::hex_encode(crypto::sha256(bytes)));
  // Canonicalizing the stored envelope again gives the signed bytes, so the signature can be
  // checked later from the row alone.
  EXPECT_EQ(base::json::jcs_canonical_bytes(row.attestation_envelope), emitted.bytes);
  EXPECT_EQ(row.scrub_signature_classical,
            base::base64_encode(fixed_signature().classical.signature));
  EXPECT_EQ(row.scrub_signature_pqc, base::base64_encode(fixed_signature().pqc.signature));
  EXPECT_EQ(row.tier, "federation");
  EXPECT_TRUE(row.persist_row_hash.empty());
  EXPECT_FALSE(row.promoted_at);
  EXPECT_FALSE(row.withdraws_admission_rule);
  EXPECT_TRUE(row.additional_scrubs.empty());
  EXPECT_FALSE(out.is_consent_grant);
}

// Both stamps use the same request and the same instant, so the id cannot be derived from either.
TEST(AttestationAssembly, EachStampDrawsAFreshId) {
  EXPECT_NE(stamp(scores_request()).request.attestation_envelope.row->attestation_id,
            stamp(scores_request()).request.attestation_envelope.row->attestation_id);
}

TEST(AttestationAssembly, GivenAssertedAtIsKeptAndIsTheRowInstant) {
  // The given time wins over the instant passed to stamp. Its text is kept as written, without a
  // ".000" being added.
  const Emitted emitted =
      stamp(scores_request(R"({"dimension":"scores:v1","asserted_at":"2025-05-05T05:05:05Z"})"));
  EXPECT_EQ(*emitted.request.attestation_envelope.asserted_at, "2025-05-05T05:05:05Z");
  EXPECT_EQ(assemble_of(emitted).row.asserted_at, at("2025-05-05T05:05:05Z"));
}

// The wall-clock form stamps the instant of the call, cut to the millisecond, and otherwise
// stamps as the explicit form does; a given asserted_at still wins.
TEST(AttestationAssembly, StampNowUsesTheCurrentUtcTime) {
  EmitAttestationInput request = scores_request();
  // The clock is read on both sides of the call, because the exact instant stamped cannot be
  // known.
  const base::Instant before = base::Instant::now();
  const std::string bytes = stamp_and_canonicalize_now(request, kSigner);
  const base::Instant after = base::Instant::now();
  const records::EnvelopeCore& envelope = request.attestation_envelope;
  ASSERT_TRUE(envelope.asserted_at);
  const base::Instant stamped = at(*envelope.asserted_at);
  // The lower bound has to be cut as well: a call at .678912 stamps .678, which lies before the
  // uncut reading. The upper bound needs no cut, since cutting only moves the stamp earlier.
  EXPECT_LE(truncate_to_millis(before), stamped);
  EXPECT_LE(stamped, after);
  // Formatting the parsed value again gives the same text, so the stamp has the millisecond form.
  EXPECT_EQ(*envelope.asserted_at, format_rfc3339_millis(stamped));
  EXPECT_EQ(bytes, base::json::jcs_canonical_bytes(codecs::envelope_core_value(envelope)));
  EXPECT_EQ(assemble(kSigner, bytes, fixed_signature(), request).row.asserted_at, stamped);

  EmitAttestationInput given =
      scores_request(R"({"dimension":"scores:v1","asserted_at":"2025-05-05T05:05:05Z"})");
  (void)stamp_and_canonicalize_now(given, kSigner);
  EXPECT_EQ(*given.attestation_envelope.asserted_at, "2025-05-05T05:05:05Z");
}

TEST(AttestationAssembly, TypedExpiryIsCutToMillisecondsAndIsTheOnlyExpiry) {
  EmitAttestationInput typed = scores_request();
  typed.expires_at = at("2030-01-01T12:00:00.123456Z");
  const Emitted with_typed = stamp(typed);
  // Stamping cuts the typed value in the request too, not just the envelope's text. Assembly
  // compares the two, and an uncut .123456 against .123 would be refused as diverging.
  EXPECT_EQ(with_typed.request.expires_at, at("2030-01-01T12:00:00.123Z"));
  EXPECT_EQ(*with_typed.request.attestation_envelope.expires_at, "2030-01-01T12:00:00.123Z");
  EXPECT_EQ(assemble_of(with_typed).row.expires_at, at("2030-01-01T12:00:00.123Z"));

  // An envelope expiry without a typed one is dropped before signing.
  const Emitted envelope_only =
      stamp(scores_request(R"({"dimension":"scores:v1","expires_at":"2030-01-01T00:00:00Z"})"));
  EXPECT_FALSE(envelope_only.request.attestation_envelope.expires_at);
  EXPECT_FALSE(assemble_of(envelope_only).row.expires_at);
}

TEST(AttestationAssembly, WeightIsBoundAsAJsonDoubleAndMustBeFinite) {
  EmitAttestationInput one = scores_request();
  one.weight = 1.0;
  const Emitted emitted = stamp(one);
  // The mirror keeps the number as the text "1.0", while the RFC 8785 form writes the same value
  // as 1. The row still gets the double back.
  EXPECT_EQ(emitted.request.attestation_envelope.row->weight->text, "1.0");
  EXPECT_NE(emitted.bytes.find(R"("weight":1)"), std::string::npos);
  EXPECT_EQ(assemble_of(emitted).row.weight, 1.0);

  // JSON has no way to write these values, so stamping refuses them before there are any bytes to
  // sign.
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [weight, shown] :
       {std::pair{std::nan(""), "NaN"}, std::pair{inf, "inf"}, std::pair{-inf, "-inf"}}) {
    EmitAttestationInput bad = scores_request();
    bad.weight = weight;
    EXPECT_EQ(error_text([&] { stamp(bad); }),
              std::string("federation_invalid_argument | invalid argument: emit_attestation: "
                          "`weight` ") +
                  shown +
                  " is not finite and cannot be bound into the signed envelope (FenraPersist#643)");
  }
}

TEST(AttestationAssembly, JsonDoubleTextMatchesAJsonWriter) {
  // Whole numbers keep a ".0", so they still read as doubles. The table also pins where exponents
  // begin: 1e15 is written out and 1e16 is not, 0.0001 is written out and 1.5e-7 is not. Positive
  // exponents carry no plus sign.
  const std::pair<double, std::string_view> cases[] = {{1.0, "1.0"},
                                                       {0.25, "0.25"},
                                                       {-2.5, "-2.5"},
                                                       {0.0, "0.0"},
                                                       {100.0, "100.0"},
                                                       {1e20, "1e20"},
                                                       {1.5e-7, "1.5e-7"},
                                                       {0.0001, "0.0001"},
                                                       {123456.789, "123456.789"},
                                                       {1e15, "1000000000000000.0"},
                                                       {1e16, "1e16"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(json_double_text(value), text) << value;
}

TEST(AttestationAssembly, CanonicalBytesIgnoreTheCallersMemberOrder) {
  const Emitted first = stamp(scores_request(R"({"dimension":"scores:v1","b":1,"a":[true]})"));
  EmitAttestationInput second = scores_request(R"({"a":[true],"b":1,"dimension":"scores:v1"})");
  // Copies the instant and the row mirror instead of stamping again, since a second stamp would
  // draw a new id and the bytes would differ for that reason. Member order is then the one
  // difference left.
  second.attestation_envelope.asserted_at = first.request.attestation_envelope.asserted_at;
  second.attestation_envelope.row = first.request.attestation_envelope.row;
  EXPECT_EQ(
      base::json::jcs_canonical_bytes(codecs::envelope_core_value(second.attestation_envelope)),
      first.bytes);
}

// The assertion keeps its original instant while the scrub and completion instants move to the
// later widening, half a second into June 1.
TEST(AttestationAssembly, WidenedAtIsTheScrubInstant) {
  const Emitted emitted = stamp(scores_request(
      R"({"dimension":"scores:v1","asserted_at":"2025-01-01T00:00:00Z","widened_at":"2025-06-01T00:00:00.5Z"})"));
  const records::Attestation row = assemble_of(emitted).row;
  EXPECT_EQ(row.asserted_at, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(row.scrub_timestamp, at("2025-06-01T00:00:00.5Z"));
  EXPECT_EQ(row.pqc_completed_at, at("2025-06-01T00:00:00.5Z"));
}

TEST(AttestationAssembly, ConsentGrantFlagNeedsTheExactDimension) {
  EXPECT_TRUE(assemble_of(stamp(scores_request(R"({"dimension":"consent:replication:v1"})")))
                  .is_consent_grant);
  // "v10" begins with "v1", so a prefix match would wrongly raise the flag here.
  EXPECT_FALSE(assemble_of(stamp(scores_request(R"({"dimension":"consent:replication:v10"})")))
                   .is_consent_grant);
}

TEST(AttestationAssembly, AssembleRefusesWhatWasNotStampedOrSigned) {
  const std::string invalid = "federation_invalid_argument | invalid argument: ";
  // spoil changes the request after stamping and leaves the bytes as they were, which imitates a
  // caller who alters something between signing and assembly.
  struct Case {
    const char* name;
    std::function<void(Emitted&)> spoil;
    std::string expected;
  };
  const Case cases[] = {
      {"no asserted_at", [](Emitted& e) { e.request.attestation_envelope.asserted_at.reset(); },
       invalid + "emit_attestation: the envelope carries no `asserted_at` — assemble reads the row "
                 "instant OUT of the signed envelope and never samples its own clock. Build the "
                 "canonical bytes through `attestation_emit::stamp_and_canonicalize` "
                 "(FenraPersist#598)"},
      {"asserted_at not RFC 3339",
       [](Emitted& e) { e.request.attestation_envelope.asserted_at = "yesterday at 09:00:00Z"; },
       invalid + "emit_attestation: envelope `asserted_at` is not RFC-3339: input contains "
                 "invalid characters (FenraPersist#598)"},
      {"widened_at not RFC 3339",
       [](Emitted& e) { e.request.attestation_envelope.widened_at = "2025-01-01"; },
       invalid + "emit_attestation: envelope `widened_at` is not RFC-3339: premature end of "
                 "input (FenraPersist#801)"},
      {"expires_at not RFC 3339",
       [](Emitted& e) { e.request.attestation_envelope.expires_at = "soon"; },
       invalid + "emit_attestation: envelope `expires_at` is not RFC-3339: premature end of "
                 "input (FenraPersist#598)"},
      {"typed expiry diverges",
       [](Emitted& e) { e.request.expires_at = at("2030-01-01T12:00:00.123Z"); },
       invalid + "emit_attestation: typed `expires_at` Some(\"2030-01-01T12:00:00.123+00:00\") "
                 "diverges from the signed envelope's None (FenraPersist#598)"},
      {"cohort scope outside the closed set", [](Emitted& e) { e.request.cohort_scope = "public"; },
       "federation_cohort_scope_rejected | cohort_scope \"public\" is not in the closed set {self, "
       "family, community, affiliations, species, biosphere, federation}"},
      {"no row mirror", [](Emitted& e) { e.request.attestation_envelope.row.reset(); },
       invalid +
           "emit_attestation: the envelope carries no `row` mirror — assemble reads all SEVEN "
           "mirrored columns OUT of the signed envelope. Build the canonical bytes through "
           "`attestation_emit::stamp_and_canonicalize` (FenraPersist#643/#658)"},
      {"typed column changed after stamping",
       [](Emitted& e) { e.request.attestation_type = "scores:v2"; },
       invalid + "attestation ID: typed `attestation_type` \"scores:v2\" diverges from the "
                 "signed envelope's \"scores\" (rejected — FenraPersist#643)"},
      {"subject key id not lower case",
       [](Emitted& e) {
         // The first id is acceptable and the second is not, so checking just the first element
         // would miss it. The message names the offending id.
         e.request.subject_key_ids = {"node-a", "Node-B"};
       },
       invalid + "subject_key_ids element must be a canonical lowercase key_id (VR 2.3.2.1 / "
                 "VR 2.6.3 / §0.6): not lower case; got Node-B"},
  };
  for (const Case& c : cases) {
    // Stamps anew for each case, so the damage done by one does not carry over to the next.
    Emitted emitted = stamp(scores_request());
    c.spoil(emitted);
    std::string expected = c.expected;
    // The id is random and unknown when the table is built, so "attestation ID", 14 characters
    // long, stands in for it and is replaced here. The row mirror is read only when that text is
    // found, so a case that resets the row must not use it in its expected message.
    if (auto pos = expected.find("attestation ID"); pos != std::string::npos) {
      expected.replace(pos, 14,
                       "attestation " + emitted.request.attestation_envelope.row->attestation_id);
    }
    EXPECT_EQ(error_text([&] { assemble_of(emitted); }), expected) << c.name;
  }
}

TEST(AttestationAssembly, CanonicalIdRule) {
  const std::string hex64(64, 'a');
  // The accepted ids include two plain ones and one in the canonical: form with the full 64
  // digits.
  for (const std::string& ok : {std::string("node-7-ab3xq2m4kd"), std::string("id-abcdefghij"),
                                "canonical:sha256:" + hex64}) {
    EXPECT_NO_THROW(validate_canonical_id(ok)) << ok;
  }
  // The third id is one digit short. The fourth has 64 valid digits but names another hash, so the
  // length alone is not enough.
  const std::pair<std::string, std::string> refused[] = {
      {"", "empty"},
      {"a b", "contains whitespace"},
      {"canonical:sha256:" + std::string(63, 'a'),
       "a canonical: id must be canonical:sha256: followed by 64 lower-case hex digits"},
      {"canonical:sha512:" + hex64,
       "a canonical: id must be canonical:sha256: followed by 64 lower-case hex digits"},
  };
  for (const auto& [id, reason] : refused) {
    // The message ends with the id as given, so for the empty id it stops right after "got ".
    EXPECT_EQ(error_text([&] { validate_canonical_id(id); }),
              "federation_invalid_argument | invalid argument: subject_key_ids element must be a "
              "canonical lowercase key_id (VR 2.3.2.1 / VR 2.6.3 / §0.6): " +
                  reason + "; got " + id);
  }
}

}  // namespace
}  // namespace fenra::engine
