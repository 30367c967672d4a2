// The at-rest key-grant reads on a real in-memory store. Blob rows are written through the
// adoption write; grants, ledger rows, the content-KEM identity and key-grant attestations have
// their writers elsewhere and are written with SQL here, then read back through the reads under
// test.

#include "sql/key_grants.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;

// Grant, ledger, identity and attestation rows go in as literal values through writer tasks, and
// the reads then run in a reader task, where whole results are compared, order included. Several
// tests store their rows in a different order from the one they expect back, so an answer in
// insertion order would fail. Adoption is needed only where the author, tier and emitted mark of a
// blob matter; the other tests insert grants for hashes that have no blob row. The algorithm name
// stored with a grant follows from its recipient: the self-retention recipient gets the
// content-master wrap, any other recipient the hybrid one.
constexpr const char* kWrapV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
constexpr const char* kWrapSelf = "aes256_gcm_content_master";

// Repeating one byte makes the order of the hashes follow n: hash(0) sorts before hash(1). The
// expected lists below rely on this.
BlobHash hash(std::uint8_t n) {
  BlobHash out{};
  out.fill(n);
  return out;
}

// The recipient lookup answers raw byte vectors instead of BlobHash values, so its expected
// results have to be converted.
BlobBytes bytes(const BlobHash& h) { return BlobBytes(h.begin(), h.end()); }

class KeyGrantsTest : public ::testing::Test {
 protected:
  KeyGrantsTest() : store_(key_test::memory_store()) {}

  // decltype(auto) hands back whatever the reader task returns, so a test can either check inside
  // the callback or carry the result out of it.
  template <typename F>
  decltype(auto) read(F&& fn) {
    return store_->run_reader_task(std::forward<F>(fn));
  }

  void run(const std::string& sql) { key_test::exec(*store_, sql); }

  // The address is chosen by the test and not computed from the three envelope bytes. Scope is
  // fixed at "self"; author and tier are the two values the dirty list is tested on.
  void blob(const BlobHash& sha256, const std::string& author, const std::string& tier) {
    AdoptSealedBlobRequest request;
    request.sha256 = sha256;
    request.envelope = {1, 2, 3};
    request.now = at("2026-05-01T00:00:00Z");
    request.cohort_scope = "self";
    request.crypto_tier = tier;
    request.author_key_id = author;
    store_->run_writer_task([&](Connection& db) { adopt_sealed_blob_at(db, request); });
  }

  // created_at is stored as the given text, which lets a test place a grant exactly before, at or
  // after another time.
  void grant(const BlobHash& sha256, const std::string& recipient, const std::string& wrapped,
             const std::string& created_at, const std::string& scope = "self") {
    store_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, "
          "wrap_algorithm, wrapped_dek, cohort_scope, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6)");
      s.bind_blob(1, sha256);
      // The algorithm is derived here so that a test cannot pair the self recipient with the
      // hybrid wrap by mistake.
      s.bind(2, recipient)
          .bind(3, recipient == kSelfRetentionRecipient ? kWrapSelf : kWrapV2)
          .bind(4, wrapped)
          .bind(5, scope)
          .bind(6, created_at);
      s.run();
    });
  }

  std::shared_ptr<SqliteBackend> store_;
};

// recipient-b is inserted before recipient-a, so the expected a, b order is not insertion order;
// recipient name and creation time both agree with it.
TEST_F(KeyGrantsTest, GrantsReadBackExactlyAndOtherRecipientsLeaveOutTheSelfWrap) {
  // Wraps are opaque text: read back byte for byte.
  const std::string wrap_b = "AAEC/+8=\n";
  // The other wrap ends in a newline and contains '+' and '/', so trimming or re-encoding would
  // show up in the comparison.
  const std::string wrap_a = "bm90IGEgcmVhbCB3cmFw";
  grant(hash(1), std::string(kSelfRetentionRecipient), "c2VsZg==", "2026-06-01T00:00:00+00:00");
  grant(hash(1), "recipient-b", wrap_b, "2026-05-02T00:00:00+00:00");
  grant(hash(1), "recipient-a", wrap_a, "2026-05-01T00:00:00+00:00");
  grant(hash(2), std::string(kSelfRetentionRecipient), "c2VsZg==", "2026-06-01T00:00:00+00:00");

  read([&](Connection& db) {
    EXPECT_EQ(get_at_rest_grant(db, hash(1), "recipient-b"), (WrappedKey{kWrapV2, wrap_b}));
    EXPECT_EQ(get_at_rest_grant(db, hash(1), kSelfRetentionRecipient),
              (WrappedKey{kWrapSelf, "c2VsZg=="}));
    // A recipient without a grant reads as nullopt, not as an error.
    EXPECT_EQ(get_at_rest_grant(db, hash(1), "recipient-c"), std::nullopt);

    EXPECT_EQ(list_at_rest_grants(db, hash(1)),
              (std::vector<RecipientGrant>{{"recipient-a", {kWrapV2, wrap_a}},
                                           {"recipient-b", {kWrapV2, wrap_b}}}));
    EXPECT_EQ(list_at_rest_grant_recipients(db, hash(1)),
              (std::vector<std::string>{"recipient-a", "recipient-b"}));
    // The self wrap is the newest grant but does not move the watermark.
    EXPECT_EQ(blob_key_grant_watermark(db, hash(1)), "2026-05-02T00:00:00+00:00");

    // A blob whose only grant is the self wrap.
    EXPECT_EQ(list_at_rest_grants(db, hash(2)), std::vector<RecipientGrant>{});
    EXPECT_EQ(list_at_rest_grant_recipients(db, hash(2)), std::vector<std::string>{});
    // With no grant besides the self wrap there is no watermark at all; the self wrap's June time
    // must not be offered in its place.
    EXPECT_EQ(blob_key_grant_watermark(db, hash(2)), std::nullopt);
  });
}

// Blob 3 differs from the first two only by its tier and blob 4 only by its author, so each
// exclusion is tested by itself.
TEST_F(KeyGrantsTest, DirtyBlobsAreTheAuthorsInvisibleBlobsWithUnemittedGrants) {
  blob(hash(1), "me", "invisible_encrypted");
  blob(hash(2), "me", "invisible_encrypted");
  blob(hash(3), "me", "community_dek");
  blob(hash(4), "someone-else", "invisible_encrypted");
  for (std::uint8_t n = 1; n <= 4; ++n) {
    grant(hash(n), std::string(kSelfRetentionRecipient), "s", "2026-05-01T00:00:00+00:00");
  }
  const auto dirty = [&] {
    return read([&](Connection& db) { return blob_list_key_grant_dirty(db, "me"); });
  };
  EXPECT_EQ(dirty(), std::vector<BlobHash>{});  // the self wrap alone does not count

  // Blob 2 is granted before blob 1, yet the list is expected in hash order.
  grant(hash(2), "r", "w", "2026-05-02T00:00:00+00:00");
  grant(hash(1), "r", "w", "2026-05-02T00:00:00+00:00");
  grant(hash(3), "r", "w", "2026-05-02T00:00:00+00:00");
  grant(hash(4), "r", "w", "2026-05-02T00:00:00+00:00");
  EXPECT_EQ(dirty(), (std::vector<BlobHash>{hash(1), hash(2)}));

  // The emitted mark is set equal to the newest grant time. Equal counts as emitted, so a blob is
  // dirty only when a grant is strictly later than its mark.
  run("UPDATE federation_blobs SET key_grant_emitted_at = '2026-05-02T00:00:00+00:00'");
  EXPECT_EQ(dirty(), std::vector<BlobHash>{});

  // The new grant of 3 May passes the mark of 2 May for blob 2 alone; blob 1 still has its newest
  // grant at the mark and stays off the list.
  grant(hash(2), "r2", "w", "2026-05-03T00:00:00+00:00");
  EXPECT_EQ(dirty(), std::vector<BlobHash>{hash(2)});
}

// A blob qualifies when it has both a self wrap and a grant to one of the named recipients in the
// asked scope.
TEST_F(KeyGrantsTest, BlobsForRecipientsNeedTheSelfWrapAndComeOnce) {
  grant(hash(1), std::string(kSelfRetentionRecipient), "s", "2026-05-01T00:00:00+00:00");
  grant(hash(1), "r1", "w", "2026-05-01T00:00:00+00:00");
  // Blob 1 now matches both r1 and r2, which would list it twice if matching grants were returned
  // without removing duplicates.
  grant(hash(1), "r2", "w", "2026-05-01T00:00:00+00:00");
  grant(hash(2), "r1", "w", "2026-05-01T00:00:00+00:00");  // no self wrap: cannot re-wrap
  grant(hash(3), std::string(kSelfRetentionRecipient), "s", "2026-05-01T00:00:00+00:00", "family");
  grant(hash(3), "r2", "w", "2026-05-01T00:00:00+00:00", "family");
  // Blob 0 is stored last but expected first, which fixes the order by hash.
  grant(hash(0), std::string(kSelfRetentionRecipient), "s", "2026-05-01T00:00:00+00:00");
  grant(hash(0), "r2", "w", "2026-05-01T00:00:00+00:00");

  struct Case {
    std::string scope;
    std::vector<std::string> recipients;
    std::vector<BlobBytes> expected;
  };
  // For "self" with r1 and r2, blob 0 matches through r2 and blob 1 through both, while blob 2
  // lacks the self wrap and blob 3 is in "family". An empty recipient list matches nothing; it
  // does not mean every recipient.
  const std::vector<Case> cases = {
      {"self", {"r1", "r2"}, {bytes(hash(0)), bytes(hash(1))}},
      {"self", {"r1"}, {bytes(hash(1))}},
      {"family", {"r1", "r2"}, {bytes(hash(3))}},
      {"self", {"nobody"}, {}},
      {"self", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read([&](Connection& db) {
                return list_at_rest_blobs_for_recipients(db, c.scope, c.recipients);
              }),
              c.expected)
        << c.scope << " " << c.recipients.size();
  }
}

TEST_F(KeyGrantsTest, PendingLedgerIsOldestFirstWithTiesByAttestation) {
  // run() takes plain SQL without bound values, so the hash is written as a blob literal.
  const std::string h = "X'" + base::hex_encode(hash(1)) + "'";
  run("INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, attestation_id, "
      "signer_key_id, created_at) VALUES "
      "(" +
      h +
      ", 'self', 'att-c', 'signer-1', '2026-05-02T00:00:00+00:00'),"
      "(" +
      h +
      ", 'self', 'att-b', 'signer-2', '2026-05-01T00:00:00+00:00'),"
      "(" +
      h +
      ", 'self', 'att-a', 'signer-3', '2026-05-02T00:00:00+00:00'),"
      "(" +
      h + ", 'family', 'att-0', 'signer-4', '2026-04-01T00:00:00+00:00')");
  read([&](Connection& db) {
    // att-b is oldest. att-a and att-c share a time, so the id decides, although att-c was
    // inserted first. att-0 is older than all three but belongs to "family" and must not appear.
    EXPECT_EQ(key_grant_pending_list(db, hash(1), "self"),
              (std::vector<PendingKeyGrantRow>{
                  {"att-b", "signer-2"}, {"att-a", "signer-3"}, {"att-c", "signer-1"}}));
    EXPECT_EQ(key_grant_pending_list(db, hash(2), "self"), std::vector<PendingKeyGrantRow>{});
  });
}

TEST_F(KeyGrantsTest, MinterIsTheAttesterOfTheEarliestKeyGrant) {
  // The three attesting keys are stored before the attestations that name them.
  for (const char* key : {"minter-1", "minter-2", "minter-3"}) {
    key_test::seed(*store_, key_test::key_record(key));
  }
  const std::string hex = base::hex_encode(hash(1));
  struct Row {
    const char* id;
    const char* attester;
    const char* type;
    std::string envelope_hash;
    const char* asserted_at;
  };
  // Only a1 and a2 qualify, and a2 wins by being a day earlier although it is inserted second. a3
  // and a4 are months older, but a3 has another type and a4 names another blob, so dropping either
  // filter would answer minter-3.
  const std::vector<Row> rows = {
      {"a1", "minter-2", "key_grant:content:v1", hex, "2026-05-02T00:00:00+00:00"},
      {"a2", "minter-1", "key_grant:content:v1", hex, "2026-05-01T00:00:00+00:00"},
      {"a3", "minter-3", "key_grant:other:v1", hex, "2026-01-01T00:00:00+00:00"},
      {"a4", "minter-3", "key_grant:content:v1", base::hex_encode(hash(2)),
       "2026-01-01T00:00:00+00:00"},
  };
  store_->run_writer_task([&](Connection& db) {
    for (const Row& r : rows) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, X'00', 'sig', ?2, ?4, "
          "'h', ?4)");
      // The blob's hash appears only inside the envelope JSON; original_content_hash is X'00' in
      // every row, so the lookup has to match on at_rest_sha256 in the envelope.
      s.bind_all(r.id, r.attester, r.type, r.asserted_at,
                 R"({"at_rest_sha256":")" + r.envelope_hash + R"("})");
      s.run();
    }
  });
  read([&](Connection& db) {
    EXPECT_EQ(minter_of_blob(db, hash(1)), "minter-1");
    EXPECT_EQ(minter_of_blob(db, hash(3)), std::nullopt);
  });
}

// A missing identity is an error with a fixed text and not a pair of empty halves, so a caller
// cannot go on with blank keys.
TEST_F(KeyGrantsTest, ContentKemHalvesNeedTheIdentityRow) {
  try {
    read([](Connection& db) { return load_content_kem_private_halves(db); });
    // ADD_FAILURE records the failure without leaving the test, so the second half still runs.
    ADD_FAILURE() << "a missing identity row read as halves";
  } catch (const SqliteError& error) {
    EXPECT_STREQ(error.what(), "Query returned no rows");
  }
  run("INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
      "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
      "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', 'xpub', 'mpub', 'x-sealed', "
      "'m-sealed')");
  // The halves come back as stored, still sealed, with the X25519 one first. The public columns
  // hold different texts, so reading the wrong column would be noticed.
  EXPECT_EQ(read([](Connection& db) { return load_content_kem_private_halves(db); }),
            (SealedContentKemHalves{"x-sealed", "m-sealed"}));
}

}  // namespace
}  // namespace fenra::store::sqlite
