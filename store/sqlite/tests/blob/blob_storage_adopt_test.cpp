// Sealed blob adoption and the at-rest grant writes on SqliteBlobStorage: the checks before any
// write (floor, inline cap, claim size), the one-transaction write of row, binding and claim
// (a failing claim leaves no blob row), insert-if-absent on re-adoption, and the grant batch
// whose failing row in the middle leaves nothing behind.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::refusal_of;
using blob_test::seal;
using blob_test::sha_of;

// Builds a claim that matches the envelope: the full hash goes into evidence_refs, its first eight
// hex digits into the attestation type, and the envelope's length into the size. Tests that want a
// bad claim change one of these afterwards, so the rest stays right and a refusal can have just
// one cause.
federation::SignedHoldsBytesClaim claim_for(const federation::BlobBytes& envelope, std::string attester,
                                std::string attestation_id) {
  records::Attestation a;
  a.attestation_id = std::move(attestation_id);
  // The attester is copied here and in the two places below because one key plays all three parts;
  // moving it on first use would leave the later fields empty.
  a.attesting_key_id = attester;
  a.attested_key_id = attester;
  a.attestation_type = "holds_bytes:sha256:" + base::hex_encode(sha_of(envelope)).substr(0, 8);
  a.asserted_at = base::parse_rfc3339("2026-01-02T03:04:05Z");
  a.attestation_envelope =
      base::json::parse("{\"evidence_refs\":[\"" + base::hex_encode(sha_of(envelope)) + "\"]}");
  // Fixed filler stands in for the hash and the signatures. The adoptions below succeed with these
  // values, so this write path does not verify them.
  a.original_content_hash = std::string(64, 'a');
  a.scrub_signature_classical = "sig";
  a.scrub_signature_pqc = "pqc";
  a.scrub_key_id = attester;
  a.scrub_timestamp = a.asserted_at;
  a.persist_row_hash = "ignored";
  return federation::SignedHoldsBytesClaim{a, envelope.size()};
}

class AdoptTest : public ::testing::Test {
 protected:
  // A cap of 64 bytes lets the boundary be tested with tiny bodies. It also binds the other tests
  // here: every envelope they adopt must stay within 64 bytes once sealed.
  static SqliteBlobStorage::Options small_cap() {
    SqliteBlobStorage::Options options;
    options.inline_cap = 64;
    return options;
  }
  blob_test::Store store_{std::nullopt, small_cap()};
  SqliteBlobStorage& blobs() { return store_.storage(); }
  // The table name is spliced into the SQL text, as a name cannot be a bound parameter, so pass
  // fixed table names only.
  std::int64_t rows(const std::string& table) {
    return store_.count("SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(AdoptTest, StoresTheEnvelopeVerbatimAndKeepsTheFirstRowAndBinding) {
  const federation::BlobBytes envelope = seal("adopted bytes");
  // The epoch given is 2^63, one more than a signed 64-bit SQLite integer can hold, so this
  // adoption also exercises the conversion of the epoch on its way into the table.
  const federation::BlobHash address = blobs().adopt_sealed_blob_at(
      envelope, federation::BlobEpochBinding{"c-1", "m-1", std::uint64_t{1} << 63}, std::nullopt, "community",
      "author-1", std::nullopt, federation::CryptoTier::CommunityDek);
  // The address is the hash of the sealed envelope, not of the text inside it, so whoever holds
  // the sealed bytes can compute it without a key.
  EXPECT_EQ(address, sha_of(envelope));
  EXPECT_EQ(blobs().get_blob(address), federation::BlobBody(federation::blob_body::Inline{envelope}));
  // The community in the provenance comes from the epoch binding, while the author and the cohort
  // come from the adopt call's own arguments.
  EXPECT_EQ(blobs().blob_provenance(address),
            (federation::BlobProvenance{"author-1", "community", "c-1"}));
  // 2^63 is 9223372036854775808 and is stored as 9223372036854775807: it saturates at the largest
  // value and does not wrap to a negative epoch.
  EXPECT_EQ(store_.count("SELECT epoch FROM federation_community_blob_epoch"),
            std::numeric_limits<std::int64_t>::max());

  // A second adopt of the same bytes under other valid values changes nothing and succeeds.
  EXPECT_EQ(blobs().adopt_sealed_blob_at(envelope, federation::BlobEpochBinding{"c-2", "m-2", 3}, std::nullopt,
                                         "self", "author-2", std::nullopt,
                                         federation::CryptoTier::InvisibleEncrypted),
            address);
  // The second call offered InvisibleEncrypted, \"self\", \"author-2\" and \"c-2\". The tier, the
  // author and the community read back here are those of the first call, so neither the row nor
  // the binding was updated.
  EXPECT_EQ(blobs().blob_head(address)->crypto_tier, federation::CryptoTier::CommunityDek);
  EXPECT_EQ(blobs().blob_provenance(address)->author_key_id, "author-1");
  EXPECT_EQ(store_.text("SELECT community_key_id FROM federation_community_blob_epoch"), "c-1");
  // Neither call passed a claim, so an adoption on its own must not announce anything.
  EXPECT_EQ(rows("federation_attestations"), 0);
}

TEST_F(AdoptTest, RefusalsBeforeTheWriteLeaveTheStoreUntouched) {
  const federation::BlobBytes envelope = seal("x");
  struct Case {
    const char* cohort;
    federation::CryptoTier tier;
    const char* tier_name;
  };
  // Each case pairs a cohort with a tier that its floor does not admit. Elsewhere in these tests
  // \"community\" is stored at CommunityDek and \"self\" at InvisibleEncrypted, so it is the
  // pairing that is refused here, not the cohort or the tier.
  for (const Case& c :
       std::vector<Case>{{"community", federation::CryptoTier::InvisibleEncrypted, "InvisibleEncrypted"},
                         {"self", federation::CryptoTier::Plaintext, "Plaintext"},
                         {"federation", federation::CryptoTier::CommunityDek, "CommunityDek"}}) {
    const federation::BlobError error = refusal_of([&] {
      blobs().adopt_sealed_blob_at(envelope, std::nullopt, std::nullopt, c.cohort, "a",
                                   std::nullopt, c.tier);
    });
    EXPECT_EQ(error.detail(), std::string("storage floor: a \"") + c.cohort +
                                  "\" row cannot be recorded at tier " + c.tier_name +
                                  " (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)");
  }
  // The cap: exactly the cap is stored, one byte more is refused.
  const federation::BlobError over = refusal_of([&] {
    // The parentheses matter: this is 65 bytes of value 1, one over the cap, where braces would
    // give a body of two bytes.
    blobs().adopt_sealed_blob_at(federation::BlobBytes(65, 1), std::nullopt, std::nullopt, "self", "a",
                                 std::nullopt, federation::CryptoTier::InvisibleEncrypted);
  });
  EXPECT_EQ(over.kind(), federation::BlobError::Kind::InlineSizeExceeded);
  EXPECT_STREQ(over.what(),
               "inline blob size 65 exceeds deployment cap 64 bytes; use BlobBody::External for "
               "larger payloads");
  // The claim's hash and type still fit the envelope; just the size is one too large, so the size
  // check is what must refuse it.
  federation::SignedHoldsBytesClaim wrong_size = claim_for(envelope, "node-1", "id-1");
  wrong_size.size = envelope.size() + 1;
  // The key \"node-1\" is not registered in this test, so a claim that got as far as its insert
  // would fail on the foreign key instead. Getting the size message shows that the check runs
  // before the write.
  EXPECT_EQ(refusal_of([&] {
              blobs().adopt_sealed_blob_at(envelope, std::nullopt, wrong_size, "community", "a",
                                           std::nullopt, federation::CryptoTier::CommunityDek);
            }).detail(),
            "holds_bytes claim declares size " + std::to_string(envelope.size() + 1) +
                " but the adopted bytes are " + std::to_string(envelope.size()) +
                " (VR 5.3.2.5 / AV-89: a holder announces exactly what it holds)");
  // One count covers all five refusals above. It has to come before the next call, which stores a
  // row.
  EXPECT_EQ(rows("federation_blobs"), 0);
  EXPECT_NO_THROW(blobs().adopt_sealed_blob_at(federation::BlobBytes(64, 1), std::nullopt, std::nullopt, "self",
                                               "a", std::nullopt, federation::CryptoTier::InvisibleEncrypted));
}

// A statement that fails inside the write names its step, and takes the whole adopt with it.
TEST_F(AdoptTest, AFailingStatementNamesItsStepAndLeavesNothing) {
  const federation::BlobBytes envelope = seal("bound");
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so a blob row
  // inserted earlier in it would survive unless the adoption rolls the whole transaction back.
  store_.exec(
      "CREATE TRIGGER refuse_binding BEFORE INSERT ON federation_community_blob_epoch "
      "BEGIN SELECT RAISE(ABORT, 'binding refused'); END");
  const federation::BlobError refused = refusal_of([&] {
    blobs().adopt_sealed_blob_at(envelope, federation::BlobEpochBinding{"c-1", "m-1", 1},
                                 std::nullopt, "community", "author-1", std::nullopt,
                                 federation::CryptoTier::CommunityDek);
  });
  EXPECT_EQ(refused.kind(), federation::BlobError::Kind::Backend);
  // The prefix tells which statement failed, and SQLite's own text follows it. Both parts are
  // checked, as either alone would leave a maintainer guessing.
  EXPECT_TRUE(refused.detail().starts_with("adopt_sealed_blob_at bind: "));
  EXPECT_NE(refused.detail().find("binding refused"), std::string::npos) << refused.detail();
  EXPECT_EQ(rows("federation_blobs"), 0);

  store_.exec("DROP TRIGGER refuse_binding");
  // The next adoption carries neither a binding nor a claim, so the insert of the blob row is the
  // statement that fails, and the step named in the message changes from bind to insert.
  store_.exec(
      "CREATE TRIGGER refuse_blob BEFORE INSERT ON federation_blobs "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  EXPECT_TRUE(refusal_of([&] {
                blobs().adopt_sealed_blob_at(envelope, std::nullopt, std::nullopt, "self", "a",
                                             std::nullopt,
                                             federation::CryptoTier::InvisibleEncrypted);
              })
                  .detail()
                  .starts_with("adopt_sealed_blob_at insert: "));
}

TEST_F(AdoptTest, TheClaimCommitsWithTheRowOrNothingCommits) {
  const federation::BlobBytes envelope = seal("announced");
  // This node's key is not registered: the claim's foreign key fails and takes the row with it.
  const federation::BlobError unregistered = refusal_of([&] {
    // This call and the one after the key is seeded have the same arguments. The registered key is
    // the sole difference between failure and success.
    blobs().adopt_sealed_blob_at(envelope, std::nullopt, claim_for(envelope, "node-1", "id-1"),
                                 "community", "author-1", std::nullopt, federation::CryptoTier::CommunityDek);
  });
  // A failing claim has its own kind, apart from the Backend kind that a failing binding or blob
  // insert gives.
  EXPECT_EQ(unregistered.kind(), federation::BlobError::Kind::AttestationEmissionFailed);
  EXPECT_TRUE(unregistered.detail().starts_with("FK violation on holds_bytes attestation: "))
      << unregistered.detail();
  EXPECT_EQ(rows("federation_blobs"), 0);

  key_test::seed(store_.backend(), key_test::key_record("node-1"));
  // The id \"id-1\" can be used again because the failed attempt stored no claim; had it left one
  // behind, this call would end in an id collision.
  blobs().adopt_sealed_blob_at(envelope, std::nullopt, claim_for(envelope, "node-1", "id-1"),
                               "community", "author-1", std::nullopt, federation::CryptoTier::CommunityDek);
  EXPECT_EQ(rows("federation_blobs"), 1);
  EXPECT_EQ(store_.text("SELECT attestation_type FROM federation_attestations"),
            "holds_bytes:sha256:" + base::hex_encode(sha_of(envelope)).substr(0, 8));
  // claim_for leaves the admission time unset, so a value here was filled in while the claim was
  // being stored.
  EXPECT_EQ(store_.count("SELECT admitted_at IS NOT NULL FROM federation_attestations"), 1);

  // The blob row is already there, and its insert changes nothing, but the claim is still written.
  // A repeated adoption is therefore quiet for the row and not for a claim whose id was used
  // before.
  const federation::BlobError collision = refusal_of([&] {
    blobs().adopt_sealed_blob_at(envelope, std::nullopt, claim_for(envelope, "node-1", "id-1"),
                                 "community", "author-1", std::nullopt, federation::CryptoTier::CommunityDek);
  });
  EXPECT_EQ(collision.kind(), federation::BlobError::Kind::AttestationEmissionFailed);
  // The kind is the same as for the unregistered key, so the start of the detail is what tells the
  // two failures apart.
  EXPECT_TRUE(collision.detail().starts_with("attestation_id collision: ")) << collision.detail();
  // Each announce with a fresh id stores one more claim.
  blobs().adopt_sealed_blob_at(envelope, std::nullopt, claim_for(envelope, "node-1", "id-2"),
                               "community", "author-1", std::nullopt, federation::CryptoTier::CommunityDek);
  // The two rows are id-1 and id-2; the refused repeat of id-1 added none.
  EXPECT_EQ(rows("federation_attestations"), 2);
}

TEST_F(AdoptTest, AtRestGrantsOnlyGrowAndAFailingRowRollsBackTheBatch) {
  // No blob with this hash is stored in the test, so grants can be written before, or without, the
  // row they refer to.
  const federation::BlobHash blob = sha_of(seal("family blob"));
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  // The return value counts rows newly inserted, not rows offered, so an empty batch gives 0 and
  // is no error.
  EXPECT_EQ(blobs().put_at_rest_grants(blob, {}, "family"), 0u);
  EXPECT_EQ(blobs().put_at_rest_grants(blob, {{"r-2", v2, "first-wrap"}}, "family"), 1u);
  // Three grants are offered and r-2 exists, so r-1 and r-3 are new and the result is 2. The known
  // recipient is skipped without failing the batch.
  EXPECT_EQ(blobs().put_at_rest_grants(
                blob, {{"r-1", v2, "w1"}, {"r-2", v2, "second-wrap"}, {"r-3", v2, "w3"}}, "self"),
            2u);
  // Both columns keep the first write: the wrap is not replaced by second-wrap, nor the scope by
  // the \"self\" of the later batch.
  EXPECT_EQ(store_.text("SELECT wrapped_dek || '/' || cohort_scope FROM "
                        "federation_blob_key_grants WHERE recipient_key_id = 'r-2'"),
            "first-wrap/family");

  const federation::BlobError bad = refusal_of([&] {
    // The bad algorithm name sits between two good rows. Had rows been committed one at a time,
    // r-4 would remain and the count below would be 4 instead of 3.
    blobs().put_at_rest_grants(blob, {{"r-4", v2, "w4"}, {"r-5", "rot13", "w5"}, {"r-6", v2, "w6"}},
                               "family");
  });
  EXPECT_EQ(bad.kind(), federation::BlobError::Kind::Backend);
  EXPECT_TRUE(bad.detail().starts_with("put_at_rest_grants: CHECK constraint failed"))
      << bad.detail();
  EXPECT_EQ(rows("federation_blob_key_grants"), 3);
}

TEST_F(AdoptTest, PendingLedgerListsOldestFirstThenByIdAndDeletesIdempotently) {
  const federation::BlobHash blob = sha_of(seal("pending"));
  // The rows are written by hand so that the creation times are chosen: two are equal and one is a
  // day later. They go in as b, a, 0, so insertion order cannot pass for the expected order.
  store_.backend().run_writer_task([&](Connection& db) {
    for (const auto& [id, signer, created] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"att-b", "s-1", "2026-01-01 00:00:00.000"},
             {"att-a", "s-2", "2026-01-01 00:00:00.000"},
             {"att-0", "s-3", "2026-01-02 00:00:00.000"}}) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, "
          "attestation_id, signer_key_id, created_at) VALUES (?1, 'self', ?2, ?3, ?4)");
      s.bind_blob(1, blob).bind(2, id).bind(3, signer).bind(4, created);
      s.run();
    }
  });
  // att-a comes before att-b because their times are equal and the id decides. att-0 would be
  // first by id but is last, as time is compared first.
  EXPECT_EQ(blobs().key_grant_pending_list(blob, "self"),
            (std::vector<federation::PendingKeyGrant>{
                {"att-a", "s-2"}, {"att-b", "s-1"}, {"att-0", "s-3"}}));
  EXPECT_TRUE(blobs().key_grant_pending_list(blob, "family").empty());
  // The second delete names an id that was never stored and returns quietly, so a caller may
  // repeat a delete. Two of the three rows remain.
  blobs().key_grant_pending_delete(blob, "self", "att-a");
  blobs().key_grant_pending_delete(blob, "self", "never-there");
  EXPECT_EQ(blobs().key_grant_pending_list(blob, "self").size(), 2u);
}

}  // namespace
}  // namespace fenra::store::sqlite
