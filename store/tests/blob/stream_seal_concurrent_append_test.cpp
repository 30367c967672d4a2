// On PostgreSQL appends run beside a seal. An append whose chunk is in flight when the seal
// counts the stream must not end up committed outside the stored manifest: the seal waits for
// the append's transaction, then counts the chunk and refuses the stream as moved, storing
// nothing. (SQLite's single writer serializes the two by itself.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;

// Until a session of the store's database waits on a lock, or `done` says the other side
// finished without waiting.
void await_lock_wait(PostgresBlobs& store, const std::atomic<bool>& done) {
  test_support::eventually([&] {
    return done ||
           store.count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock'") > 0;
  });
}

TEST(StreamSealBesideAnAppend, TheSealWaitsForAnAppendInFlightAndRefusesTheMovedStream) {
  if (postgres::test::server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  PostgresBlobs store;
  store.open(4096);
  const BlobBytes first{'o', 'n', 'e'};
  store.storage->put_blob_chunk("pub", 0, federation::blob_body::Inline{first}, 3, 0, "federation",
                                federation::CryptoTier::Plaintext, std::nullopt, "writer",
                                std::nullopt, std::nullopt);

  // A second chunk, appended as put_blob_chunk appends it and not yet committed.
  const BlobBytes second{'t', 'w', 'o'};
  postgres::PgConnection append = store.scratch->connect();
  append.exec_script("BEGIN");
  append.exec("SELECT pg_advisory_xact_lock_shared(hashtext('stream_seal'), hashtext('pub'))");
  append.exec_script(
      "INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
      "size_bytes, created_at, plaintext_size_bytes) VALUES ('pub', 1, " +
      PostgresBlobs::bytes_literal(base::hex_encode(crypto::sha256(second))) + ", 0, 3, now(), 3)");

  federation::StreamSealWrite write;
  write.body = BlobBytes{'m'};
  write.sha256 = crypto::sha256(write.body);
  write.size_bytes = 3;
  write.chunk_count = 1;  // the manifest over the one committed chunk
  write.stream_id = "pub";
  write.cohort_scope = "federation";
  write.tier = federation::CryptoTier::Plaintext;
  std::atomic<bool> done{false};
  std::optional<federation::BlobError> refusal;
  std::thread seal([&] {
    try {
      store.storage->seal_stream_with_scope(write);
    } catch (const federation::BlobError& error) {
      refusal = error;
    }
    done = true;
  });
  await_lock_wait(store, done);
  EXPECT_FALSE(done) << "the seal went ahead of an append in flight";
  append.exec_script("COMMIT");
  seal.join();

  ASSERT_TRUE(refusal);
  EXPECT_STREQ(refusal->what(),
               "invalid argument: seal_stream_with_scope: stream pub has 2 chunk(s) but the "
               "manifest was built over 1; the stream moved under the seal \u2014 list it again "
               "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  EXPECT_FALSE(store.storage->has_blob(write.sha256));
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM fenralens.federation_stream_chunks WHERE sealed_at "
                        "IS NOT NULL"),
            0);
}

TEST(StreamSealBesideAnAppend, AnAppendWaitsForASealInFlight) {
  if (postgres::test::server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  PostgresBlobs store;
  store.open(4096);
  // A seal of the stream in flight holds the stream's lock until it ends.
  postgres::PgConnection seal = store.scratch->connect();
  seal.exec_script("BEGIN");
  seal.exec("SELECT pg_advisory_xact_lock(hashtext('stream_seal'), hashtext('pub'))");

  std::atomic<bool> done{false};
  std::thread append([&] {
    store.storage->put_blob_chunk("pub", 0, federation::blob_body::Inline{BlobBytes{'o'}}, 1, 0,
                                  "federation", federation::CryptoTier::Plaintext, std::nullopt,
                                  "writer", std::nullopt, std::nullopt);
    done = true;
  });
  await_lock_wait(store, done);
  EXPECT_FALSE(done) << "the append went ahead of a seal in flight";
  seal.exec_script("COMMIT");
  append.join();
  EXPECT_TRUE(store.storage->stream_chunk_at("pub", 0));
}

}  // namespace
}  // namespace fenra::store::test
