// Withdrawals: the signed row a node stores to retract one of its attestations, and what is
// reported when it cannot be signed or stored.

#include "fenra/federation/blob/withdraws.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/peer_quota_observation.hpp"

namespace fenra::federation::blob {
namespace {

// Keeps every row handed to put_attestation; refuses all of them when `refusal` is set.
class RecordingDirectory final : public NotCarriedDirectory {
 public:
  // Mutable because the write method that fills it is const in the interface. Only the attestation
  // inside the signed row is kept.
  mutable std::vector<records::Attestation> stored;
  // Set it before the call under test; a copy is thrown on each write while it is set.
  std::optional<records::FederationError> refusal;

  // Ignores the origin and reports Inserted for any row it keeps, without looking for duplicates,
  // so repeated withdrawals all land in the vector.
  records::AttestationOutcome put_attestation_with_origin(
      const records::SignedAttestation& row, const AttestationWriteOrigin&) const override {
    // Thrown before the row is recorded, so a refused write leaves the vector empty, which the
    // failure test relies on.
    if (refusal) throw *refusal;
    stored.push_back(row.attestation);
    return records::AttestationOutcome::Inserted;
  }
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  // A fixed answer that no assertion here looks at.
  std::uint32_t withdraws_walk_depth() const override { return 5; }
  records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }
};

// The claim to be withdrawn, built but neither signed nor stored. The id is fixed so that the
// expected envelope can be written by hand, and the 0xab fill is what makes the claim's type end
// in "abababab".
records::Attestation holds_bytes_target(const std::string& holder) {
  BlobHash sha{};
  sha.fill(0xab);
  return holds_bytes_attestation(sha, holder, "0f0e0d0c-0b0a-4908-8706-050403020100",
                                 base::parse_rfc3339("2026-01-01T00:00:00Z"), 10);
}

// Emits once and checks the row's columns, then its envelope text, then the signatures over that
// text, and finally emits again for the same target.
TEST(Withdraws, StoresOneSignedRowRetractingTheTargetAtTheCutInstant) {
  const auto signer = blob_test::make_signer("holder", 7);
  const std::string key_id = blob_test::key_id_of(*signer);
  // The signer is also the holder named in the claim, so one key id is expected in the attesting,
  // attested and scrub columns below.
  const records::Attestation target = holds_bytes_target(key_id);
  RecordingDirectory directory;
  // Finer than a millisecond on purpose: .123456 has to come out as .123 for the cut to be
  // visible.
  const base::Instant at = base::parse_rfc3339("2026-03-04T05:06:07.123456Z");
  emit_withdraws(directory, target, *signer, at);
  // Fatal on failure, since front() on an empty vector is undefined.
  ASSERT_EQ(directory.stored.size(), 1U);
  // A copy: the second emission below grows the vector the row came from.
  const records::Attestation row = directory.stored.front();

  std::string reason;
  // Reading the id must give back the same text, so it is already in the form the reader produces;
  // on failure the reason is printed.
  EXPECT_EQ(crypto::read_uuid_text(row.attestation_id, reason), row.attestation_id) << reason;
  EXPECT_EQ(row.attestation_id.size(), 36U);
  // The groups have 8, 4, 4, 4 and 12 digits, so the third starts at index 8 + 1 + 4 + 1 = 14 and
  // the fourth at 14 + 4 + 1 = 19.
  EXPECT_EQ(row.attestation_id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(row.attestation_id[19]), std::string::npos);  // variant
  EXPECT_EQ(row.attestation_type, "withdraws");
  EXPECT_EQ(row.attesting_key_id, key_id);
  EXPECT_EQ(row.attested_key_id, key_id);
  EXPECT_EQ(row.scrub_key_id, key_id);
  EXPECT_TRUE(row.subject_key_ids.empty());
  EXPECT_FALSE(row.weight);
  EXPECT_FALSE(row.expires_at);
  EXPECT_FALSE(row.withdraws_admission_rule);
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  EXPECT_TRUE(row.persist_row_hash.empty());
  // One instant, cut to the millisecond, in every column.
  const base::Instant cut = base::parse_rfc3339("2026-03-04T05:06:07.123Z");
  EXPECT_EQ(row.asserted_at, cut);
  EXPECT_EQ(row.scrub_timestamp, cut);
  EXPECT_EQ(row.pqc_completed_at, cut);

  // Written out by hand: RFC 8785 order; the claim's full type and id; a mirror with no weight.
  const std::string canonical = base::json::jcs_canonical_bytes(row.attestation_envelope);
  // Only the row's own id and the key id are taken from the run, because the id differs at each
  // emission. Everything else is literal, so a renamed, added or reordered member fails here.
  EXPECT_EQ(canonical,
            "{\"asserted_at\":\"2026-03-04T05:06:07.123Z\",\"kind\":\"withdraws\","
            "\"references_attestation_id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\","
            "\"references_attestation_type\":\"holds_bytes:sha256:abababab\",\"row\":{"
            "\"attestation_id\":\"" +
                row.attestation_id +
                "\",\"attestation_type\":\"withdraws\",\"attested_key_id\":\"" + key_id +
                "\",\"attesting_key_id\":\"" + key_id +
                "\",\"cohort_scope\":\"federation\",\"subject_key_ids\":[]}}");

  // Checks the content hash and both signatures against the bytes just compared, which ties the
  // handwritten text to what was really signed.
  blob_test::expect_hybrid_signed(*signer, canonical, row);

  // The same target again is another retraction of its own.
  emit_withdraws(directory, target, *signer, at);
  ASSERT_EQ(directory.stored.size(), 2U);
  // Target, signer and instant are unchanged, so the new id is what keeps the two rows apart.
  EXPECT_NE(directory.stored[1].attestation_id, row.attestation_id);
  EXPECT_EQ(directory.stored[1].attestation_envelope.find("references_attestation_id")->as_string(),
            target.attestation_id);
}

// Covers the two places where an emission can fail: signing the row, and handing it to the
// directory.
TEST(Withdraws, FailuresAreBackendErrorsAndStoreNothing) {
  const auto signer = blob_test::make_signer("holder", 7);
  // Made without the ML-DSA-65 half, so no hybrid signature can be produced.
  const auto classical_only = blob_test::make_signer("plain", 9, false);
  const records::Attestation target = holds_bytes_target(blob_test::key_id_of(*signer));
  const base::Instant at = base::parse_rfc3339("2026-03-04T05:06:07Z");
  struct Case {
    const char* name;
    // Borrowed from the shared pointers above, which outlive the cases.
    const records::LocalSigner* signer;
    std::optional<records::FederationError> refusal;
    std::string text;
  };
  // The first case leaves the directory willing to accept. If signing let a half-signed row
  // through, it would be stored and the check for an empty vector would catch it. In the second
  // the signer is complete, and the directory's own message must follow the put_attestation
  // prefix.
  const Case cases[] = {
      {"no ML-DSA-65 key", classical_only.get(), std::nullopt,
       "backend: withdraws hybrid-sign: PQC local not configured (set pqc_key_id + "
       "pqc_key_path) \u2014 cannot emit a conformant federation-tier withdraws without a hybrid "
       "(Ed25519 + ML-DSA-65) signer (VR 5.3.2.4.3.1)"},
      {"admission refuses", signer.get(),
       records::FederationError::invalid_argument("withdraws declares a key_grant target"),
       "backend: withdraws put_attestation: invalid argument: withdraws declares a key_grant "
       "target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so rows or a refusal from one cannot affect the next.
    RecordingDirectory directory;
    directory.refusal = c.refusal;
    try {
      emit_withdraws(directory, target, *c.signer, at);
      // Reached only if nothing was thrown; without it a silent success would skip the checks in
      // the handler.
      ADD_FAILURE() << "no refusal";
    } catch (const BlobError& error) {
      EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    EXPECT_TRUE(directory.stored.empty());
  }
}

}  // namespace
}  // namespace fenra::federation::blob
