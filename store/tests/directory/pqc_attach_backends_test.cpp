// The post-quantum attach of hybrid-pending attestations and revocations, on every backend: the
// offered signature is stored as given, the row hash follows the completed row, and a row is
// completed once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;

template <typename Store>
class PqcAttachOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("k-a"));
    // A row stored with neither a post-quantum signature nor its completion instant.
    records::LocalAttestationInput in;
    in.attestation_id = "row-1";
    in.attesting_key_id = "k-a";
    in.attestation_type = "self_report";
    in.attestation_envelope.dimension = "mood";
    this->dir().attestation_insert_local(in);
  }
};

TYPED_TEST_SUITE(PqcAttachOnBackends, AllBackends);

TYPED_TEST(PqcAttachOnBackends, CompletesAPendingRowOnceAndStoresTheTextAsGiven) {
  const federation::FederationDirectory& dir = this->dir();
  const records::Attestation pending = *dir.get_attestation("row-1");
  ASSERT_FALSE(pending.pqc_completed_at);

  // Not base64, not a signature: stored byte for byte all the same.
  dir.attach_attestation_pqc_signature("row-1", "not*base64");
  const records::Attestation completed = *dir.get_attestation("row-1");
  EXPECT_EQ(completed.scrub_signature_pqc, "not*base64");
  ASSERT_TRUE(completed.pqc_completed_at);
  EXPECT_NE(completed.persist_row_hash, pending.persist_row_hash);
  records::Attestation rehashed = completed;
  rehashed.persist_row_hash.clear();
  EXPECT_EQ(completed.persist_row_hash, codecs::attestation_row_hash(rehashed));

  const FederationError again =
      refusal_of([&] { dir.attach_attestation_pqc_signature("row-1", "other"); });
  EXPECT_EQ(again.kind_token(), "federation_conflict");
  EXPECT_THAT(again.what(), ::testing::HasSubstr("row-1 is already PQC-complete"));
  EXPECT_EQ(*dir.get_attestation("row-1"), completed);
}

TYPED_TEST(PqcAttachOnBackends, AnIdWithNoRowIsRefusedAndWritesNothing) {
  const federation::FederationDirectory& dir = this->dir();
  const FederationError attestation =
      refusal_of([&] { dir.attach_attestation_pqc_signature("nope", "s"); });
  EXPECT_EQ(attestation.kind_token(), "federation_invalid_argument");
  EXPECT_THAT(attestation.what(),
              ::testing::HasSubstr("federation_attestations row nope does not exist"));
  const FederationError revocation = refusal_of(
      [&] { dir.attach_revocation_pqc_signature("00000000-0000-4000-8000-000000000000", "s"); });
  EXPECT_EQ(revocation.kind_token(), "federation_invalid_argument");
  EXPECT_THAT(revocation.what(), ::testing::HasSubstr("federation_revocations row "));
  EXPECT_FALSE(dir.get_attestation("row-1")->pqc_completed_at);
}

}  // namespace
}  // namespace fenra::store::test
