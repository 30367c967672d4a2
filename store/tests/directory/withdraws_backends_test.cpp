// A withdraws emitted through a real directory on every backend: admission stores a retraction
// of the signer's claim, and refuses, storing nothing, one that would un-share a key grant.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/withdraws.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/testing/signers.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

// Each test starts with a signer whose key record is already in the directory, so an emitted
// withdraws is judged on its target and not on an unknown key. A test passes an unstored target
// row to the emitter with the directory and signer, then reads the signer's rows back to see what
// admission kept.
template <typename Store>
class EmitWithdraws : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so without this check
    // the code below would go on to use a directory that may not exist.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    signer_ = test_support::local_signer("holder", 7, true);
    key_id_ = records::format_key_id(signer_->key_id(), std::span(signer_->public_key()));
    // The record is built for the derived id, then both public keys are replaced with the signer's
    // own, so the stored record matches the key that signs.
    records::KeyRecord record = admissible(key_id_);
    record.pubkey_ed25519_base64 = base::base64_encode(signer_->public_key());
    record.pubkey_ml_dsa_65_base64 = *signer_->local_pqc_public_key_b64();
    put(this->dir(), record);
  }

  // A target row of the signer's, never stored: the emitter names it by id and type alone.
  records::Attestation target(std::string type) const {
    records::Attestation row;
    row.attestation_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // The target names the signer as its attester, which makes the withdraws a retraction of the
    // signer's own claim.
    row.attesting_key_id = key_id_;
    row.attestation_type = std::move(type);
    return row;
  }

  std::vector<records::Attestation> withdrawals() const {
    std::vector<records::Attestation> out;
    for (records::Attestation& row : this->dir().list_attestations_by(key_id_)) {
      // Filtering by type keeps any other attestation by this key out of the counts.
      if (row.attestation_type == "withdraws") out.push_back(std::move(row));
    }
    return out;
  }

  std::shared_ptr<const records::LocalSigner> signer_;
  std::string key_id_;
};

TYPED_TEST_SUITE(EmitWithdraws, AllBackends);

TYPED_TEST(EmitWithdraws, AClaimsRetractionIsAdmittedAndStored) {
  const base::Instant at = base::Instant::now();
  federation::blob::emit_withdraws(this->dir(), this->target("holds_bytes:sha256:abababab"),
                                   *this->signer_, at);
  const std::vector<records::Attestation> rows = this->withdrawals();
  // Fatal on a mismatch, because the checks below index the first row.
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].attestation_envelope.find("references_attestation_id")->as_string(),
            "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(rows[0].attestation_envelope.find("references_attestation_type")->as_string(),
            "holds_bytes:sha256:abababab");
  EXPECT_FALSE(rows[0].persist_row_hash.empty());  // computed by the store
}

TYPED_TEST(EmitWithdraws, AKeyGrantTargetIsRefusedAndNothingStored) {
  try {
    federation::blob::emit_withdraws(this->dir(), this->target("key_grant:content:v1"),
                                     *this->signer_, base::Instant::now());
    // Reached only if nothing was thrown; without it, an admitted emit would skip every check in
    // the handler.
    ADD_FAILURE() << "admitted";
  } catch (const federation::BlobError& error) {
    // The kind is Backend although the inner text says invalid argument: the directory's refusal
    // arrives wrapped, behind the "backend: withdraws put_attestation: " prefix.
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()),
              "backend: withdraws put_attestation: invalid argument: withdraws declares a "
              "key_grant target \u2014 a shared key cannot be retroactively un-shared (VR 3); "
              "rotate the epoch instead (BLOB_REPLICATION.md \u00a715)");
  }
  // Read back after the handler, so a row written before the throw would show up here.
  EXPECT_TRUE(this->withdrawals().empty());
}

}  // namespace
}  // namespace fenra::store::test
