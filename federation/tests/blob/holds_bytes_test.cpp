// Custody claims: the row and envelope a holds_bytes claim is made of, and its emission.

#include "fenra/federation/blob/holds_bytes.hpp"

#include <gtest/gtest.h>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"

namespace fenra::federation::blob {
namespace {

// The text must decode to no more bytes than BlobHash holds, since std::copy is bounded by its
// source and not by the array. kSha's 64 digits give 32 bytes. A shorter text would leave zeros at
// the end of the digest.
BlobHash hash_of(std::string_view hex64) {
  const auto bytes = base::hex_decode(hex64);
  BlobHash hash{};
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

const BlobHash kSha = hash_of("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
// The 4 in 0x4d and the top bits of 0x80 sit where a UUID keeps its version and variant, so the
// text form claim_id_text gives is a well-formed version 4 UUID.
const ClaimId kId = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                     0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

TEST(HoldsBytesClaims, RowAndCanonicalEnvelopeAreFixedByTheirInputs) {
  // Six fractional digits make a loss of precision visible: the formatted asserted_at must end in
  // .123, while scrub_timestamp must still equal the full .123456 value. An instant on a whole
  // millisecond could not tell the two apart.
  const base::Instant at = base::parse_rfc3339("2026-01-02T12:00:00.123456Z");
  const records::Attestation row =
      holds_bytes_attestation(kSha, "holder-a", "att-1", at, 1);
  // The type carries just the first eight hex digits of the digest. The full 64 digits are found
  // in the envelope's evidence_refs, which is what identifies the content.
  EXPECT_EQ(row.attestation_type, "holds_bytes:sha256:0a1b2c3d");
  EXPECT_EQ(row.attested_key_id, "holder-a");
  EXPECT_EQ(base::format_rfc3339(row.asserted_at), "2026-01-02T12:00:00.123Z");
  EXPECT_EQ(row.scrub_timestamp, at);  // not cut
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  EXPECT_FALSE(row.weight);
  EXPECT_FALSE(row.expires_at);
  // Written out by hand: RFC 8785 order, a mirror with an empty subject list and no weight.
  EXPECT_EQ(base::json::jcs_canonical_bytes(row.attestation_envelope),
            "{\"asserted_at\":\"2026-01-02T12:00:00.123Z\",\"evidence_refs\":[\"0a1b2c3d4e5f6071"
            "8293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9\"],\"kind\":\"holds_bytes\","
            "\"row\":{\"attestation_id\":\"att-1\",\"attestation_type\":\"holds_bytes:sha256:"
            "0a1b2c3d\",\"attested_key_id\":\"holder-a\",\"attesting_key_id\":\"holder-a\","
            "\"cohort_scope\":\"federation\",\"subject_key_ids\":[]},\"size\":1}");
  // Digests sharing eight hex digits share the type, not the evidence.
  const BlobHash twin =
      hash_of("0a1b2c3dffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  // Holder, id, time and size repeat the first call, so the digest is the one input that differs
  // and the envelopes can differ through evidence_refs alone.
  const records::Attestation other = holds_bytes_attestation(twin, "holder-a", "att-1", at, 1);
  EXPECT_EQ(other.attestation_type, row.attestation_type);
  EXPECT_NE(other.attestation_envelope, row.attestation_envelope);
  EXPECT_EQ(claim_id_text(kId), "12345678-9abc-4def-8001-020304050607");
}

// Emits one claim and checks it from both ends: first as the signer made it, then as a writer
// would rebuild it from the reduced claim.
TEST(HoldsBytesClaims, EmissionSignsTheCanonicalEnvelopeWithBothKeys) {
  const auto signer = blob_test::make_signer("holder", 7);
  const std::string key_id = blob_test::key_id_of(*signer);
  const base::Instant at = base::parse_rfc3339("2026-01-02T12:00:00.123456Z");
  const SignedHoldsBytesClaim claim = emit_holds_bytes_claim(*signer, kId, key_id, kSha, 42, at);
  const records::Attestation& row = claim.attestation;
  EXPECT_EQ(row.attestation_id, "12345678-9abc-4def-8001-020304050607");
  EXPECT_EQ(row.scrub_key_id, key_id);
  EXPECT_EQ(row.asserted_at, at);
  EXPECT_EQ(row.scrub_timestamp, at);
  EXPECT_EQ(claim.size, 42U);

  // The envelope is rebuilt here from the plain inputs and not taken from the row, so the
  // signature check below also proves that the row was signed over exactly these bytes.
  const std::string canonical = base::json::jcs_canonical_bytes(
      holds_bytes_envelope(kSha, key_id, row.attestation_id, at, 42));
  blob_test::expect_hybrid_signed(*signer, canonical, row);

  // Deterministic up to the signatures: the writer's rebuild covers the same bytes.
  const SignedHoldsBytesClaim again = emit_holds_bytes_claim(*signer, kId, key_id, kSha, 42, at);
  // Both emissions share signer, id, digest, size and time, so the content hash must repeat. The
  // signatures are left out of the comparison.
  EXPECT_EQ(again.attestation.original_content_hash, row.original_content_hash);
  // The writer starts from the digest and the reduced claim, and its row must end up with the
  // envelope the signer covered. Otherwise the declared content hash would no longer match.
  const records::Attestation stored = stored_holds_bytes_row(kSha, holds_bytes_claim_of(claim));
  EXPECT_EQ(stored.attestation_envelope, row.attestation_envelope);
  EXPECT_FALSE(stored.persist_row_hash.empty());
  // The last argument is the writer's clock. Passing the claim's own time keeps the claim from
  // counting as ahead of it, so the hash comparison decides the result.
  EXPECT_NO_THROW(holder_attestation_canonical_bytes(stored, row.original_content_hash, at));
}

TEST(HoldsBytesClaims, EmissionRefusesInOrder) {
  const auto signer = blob_test::make_signer("holder", 7);
  // The third argument, false, yields a signer without an ML-DSA-65 key, which the last case
  // needs.
  const auto classical_only = blob_test::make_signer("plain", 9, false);
  const std::string key_id = blob_test::key_id_of(*signer);
  const base::Instant at = base::Instant::now();
  struct Case {
    const records::LocalSigner* signer;
    std::string attester;
    std::uint64_t size;
    std::string token;
    std::string text;
  };
  // Each row breaks the rule it names, and the early rows break later rules too, which pins the
  // order. The empty attester is also not the signer's key and comes with size 0, yet the empty
  // name is reported. The last row has a valid size and its own key id, leaving the absent
  // ML-DSA-65 key as the sole reason.
  const Case cases[] = {
      // Empty attester is reported before a zero size.
      {signer.get(), "", 0, "blob_invalid_argument", "invalid argument: attesting_key_id is empty"},
      // A foreign signer is reported before a zero size.
      {signer.get(), "someone-else", 0, "blob_attestation_emission_failed",
       "attestation emission failed: hybrid-only: the LocalSigner (" + key_id +
           ") is not the claimed attester (someone-else); a holds_bytes claim is signed by the "
           "attester itself (FenraPersist#851 \u00a720.5 / VR 5.3.2.4.3.1)"},
      {signer.get(), key_id, 0, "blob_invalid_argument",
       "invalid argument: holds_bytes claim: size must be the positive byte length of the blob "
       "(VR 5.3.2.5: every blob carries its size, checked first)"},
      {classical_only.get(), blob_test::key_id_of(*classical_only), 5,
       "blob_attestation_emission_failed",
       "attestation emission failed: hybrid-only: " + blob_test::key_id_of(*classical_only) +
           " has no ML-DSA-65 key, so it cannot sign a federation-tier holds_bytes claim; a "
           "classical-only producer does not announce (FenraPersist#851 \u00a720.5 / VR "
           "5.3.2.4.3.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      emit_holds_bytes_claim(*c.signer, kId, c.attester, kSha, c.size, at);
      // Reached only when the call returns. An exception of another type passes the catch below
      // and fails the test as well.
      ADD_FAILURE() << "no refusal";
    } catch (const BlobError& error) {
      EXPECT_EQ(error.class_token(), c.token);
      EXPECT_EQ(error.what(), c.text);
    }
  }
}

TEST(HoldsBytesClaims, WriterCheckRefusesAnEnvelopeTheHashDoesNotCoverOrAFutureClaim) {
  const base::Instant now = base::parse_rfc3339("2026-01-02T12:00:00Z");
  HoldsBytesClaim claim;
  claim.attesting_key_id = "holder-a";
  claim.attestation_id = "att-1";
  claim.size = 5;
  claim.asserted_at = now;
  claim.scrub_timestamp = now;
  const records::Attestation row = stored_holds_bytes_row(kSha, claim);
  try {
    // Sixty-four characters is the length of a real hex digest, so the refusal is about the value
    // and not the shape. The claim's time equals the writer's clock, so the time rule cannot fire
    // first.
    holder_attestation_canonical_bytes(row, std::string(64, '0'), now);
    ADD_FAILURE() << "no refusal";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::InvalidArgument);
    EXPECT_NE(std::string(error.what()).find("holder attestation att-1: the declared "
                                             "original_content_hash 0000"),
              std::string::npos);
  }
  // Asserted more than 300 s ahead of the writer's clock.
  HoldsBytesClaim ahead = claim;
  // 12:05:01 is 301 s after 12:00:00, one second past the limit.
  ahead.asserted_at = base::parse_rfc3339("2026-01-02T12:05:01Z");
  const records::Attestation future = stored_holds_bytes_row(kSha, ahead);
  try {
    holder_attestation_canonical_bytes(future, std::string(64, '0'), now);
    ADD_FAILURE() << "no refusal";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::InvalidArgument);
    // The declared hash is wrong here too, but this message has no attestation id after "holder
    // attestation", unlike the mismatch text above. That shows the time rule is applied before the
    // hashes are compared.
    EXPECT_TRUE(std::string(error.what()).starts_with("invalid argument: holder attestation: "))
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::federation::blob
