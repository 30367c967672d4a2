// Lineage-head co-signatures on SQLite where only this store can show it: concurrent stores on
// a file store (writer plus readers), what a store leaves on disk (this node's admitted_at
// stamp, NULL for absent fields, the signer's texts), a stored row that does not decode, and a
// store that fails in the middle of its statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {
namespace {

using records::FederationError;
using records::LineageHeadCosign;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

LineageHeadCosign cosign(std::string witness, std::string signed_at) {
  LineageHeadCosign c;
  c.lineage_key_id = "com-a";
  c.head_digest_sha256_hex = "ab12";
  c.head_asserted_at = "2026-03-01T10:00:00.500+02:00";
  c.prior_head_digest_sha256_hex = "9f00";
  c.signed_at = std::move(signed_at);
  c.witness_key_id = std::move(witness);
  c.signature_classical = "ed-sig-" + c.witness_key_id;
  c.signature_pqc = "ml-sig-" + c.witness_key_id;
  return c;
}

std::shared_ptr<SqliteBackend> memory_store() {
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return open("sqlite::memory:", true);
}

// A stored row's columns as SQLite holds them: each one's storage class and text.
struct DiskRow {
  std::string admitted_at;
  std::string head_asserted_at;
  std::string signed_at;
  std::string prior_type;  // typeof(prior_head_digest_sha256_hex)
  std::string pqc_type;    // typeof(signature_pqc)
  std::string classical;
};

std::vector<DiskRow> disk_rows(SqliteBackend& backend, const std::string& witness) {
  return backend.run_writer_task([&](Connection& db) {
    Statement statement = db.prepare(
        "SELECT admitted_at, head_asserted_at, signed_at, typeof(prior_head_digest_sha256_hex), "
        "typeof(signature_pqc), signature_classical FROM federation_lineage_head_cosigns WHERE "
        "witness_key_id = ?1 ORDER BY signed_at");
    statement.bind(1, witness);
    std::vector<DiskRow> rows;
    while (statement.step()) {
      rows.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2),
                      statement.column_text(3), statement.column_text(4),
                      statement.column_text(5)});
    }
    return rows;
  });
}

// On a file store the listing runs on reader connections while the stores queue on the writer:
// of many stores of one key at once exactly one reports true, and every other key is stored.
TEST(SqliteLineageCosignConcurrency, ConcurrentStoresOfOneCosignStoreOneRow) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("fenra-lineage-cosigns-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    std::shared_ptr<SqliteBackend> backend;
    {
      base::log::Capture quiet;
      backend = open("sqlite:///" + path.string(), false);
    }
    ASSERT_GT(backend->readers()->total(), 0u);
    const auto directory = SqliteDirectory::create(backend);
    const LineageHeadCosign shared = cosign("k-shared", "2026-03-02T00:00:00Z");
    constexpr int kThreads = 8;
    std::atomic<int> shared_stored{0};
    std::atomic<int> own_stored{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (directory->store_lineage_head_cosign(shared)) ++shared_stored;
        // A renewal of each thread's own: a key no other thread offers.
        const LineageHeadCosign own =
            cosign("k-shared", "2026-03-" + std::to_string(10 + i) + "T00:00:00Z");
        if (directory->store_lineage_head_cosign(own)) ++own_stored;
        directory->list_lineage_head_cosigns_for("com-a");
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared_stored.load(), 1);
    EXPECT_EQ(own_stored.load(), kThreads);
    const std::vector<LineageHeadCosign> listed = directory->list_lineage_head_cosigns_for("com-a");
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kThreads + 1));
    EXPECT_EQ(listed.front(), shared);
    EXPECT_EQ(disk_rows(*backend, "k-shared").size(), static_cast<std::size_t>(kThreads + 1));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
}

// admitted_at is this node's stamp in the stored instant form, taken during the call; absent
// optional fields are NULL, not empty text; the signer's instants are the bytes received. A
// repeated store rewrites nothing, not even the stamp.
TEST(SqliteLineageCosignDisk, AStoreWritesTheRowAsReceivedAndStampsItOnce) {
  const std::shared_ptr<SqliteBackend> backend = memory_store();
  const auto directory = SqliteDirectory::create(backend);
  LineageHeadCosign full = cosign("k-full", "2026-03-02T00:00:00.120-03:00");
  full.head_asserted_at = "2026-03-01t10:00:00Z";
  LineageHeadCosign bare = cosign("k-bare", "2026-03-02T00:00:00Z");
  bare.prior_head_digest_sha256_hex.reset();
  bare.signature_pqc.reset();
  bare.signature_classical = "";

  const base::Instant before = base::Instant::now();
  ASSERT_TRUE(directory->store_lineage_head_cosign(full));
  ASSERT_TRUE(directory->store_lineage_head_cosign(bare));
  const base::Instant after = base::Instant::now();

  struct Case {
    const LineageHeadCosign& offered;
    const char* optional_type;  // typeof() of both optional columns
  };
  const Case cases[] = {{full, "text"}, {bare, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.witness_key_id);
    const std::vector<DiskRow> rows = disk_rows(*backend, c.offered.witness_key_id);
    ASSERT_EQ(rows.size(), 1u);
    const DiskRow& row = rows.front();
    EXPECT_EQ(row.head_asserted_at, c.offered.head_asserted_at);
    EXPECT_EQ(row.signed_at, c.offered.signed_at);
    EXPECT_EQ(row.classical, c.offered.signature_classical);
    EXPECT_EQ(row.prior_type, c.optional_type);
    EXPECT_EQ(row.pqc_type, c.optional_type);
    const base::Instant admitted = base::parse_rfc3339(row.admitted_at);
    EXPECT_EQ(row.admitted_at, stored_instant_text(admitted)) << "not the stored form";
    EXPECT_TRUE(row.admitted_at.ends_with("+00:00")) << row.admitted_at;
    EXPECT_FALSE(admitted < before) << row.admitted_at;
    EXPECT_FALSE(after < admitted) << row.admitted_at;
  }
  EXPECT_THAT(directory->list_lineage_head_cosigns_for("com-a"), ElementsAre(full, bare));

  const std::string first_stamp = disk_rows(*backend, "k-full").front().admitted_at;
  test_support::clock_passes(base::parse_rfc3339(first_stamp));  // a new stamp would differ
  LineageHeadCosign again = full;
  again.signature_classical = "a later signature";
  EXPECT_FALSE(directory->store_lineage_head_cosign(again));
  const std::vector<DiskRow> rows = disk_rows(*backend, "k-full");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().admitted_at, first_stamp);
  EXPECT_EQ(rows.front().classical, full.signature_classical);
}

// A stored column that is not text fails the whole listing with the decoder's words after the
// operation's prefix; no row of the lineage is returned, and other lineages still list.
TEST(SqliteLineageCosignDisk, ARowThatDoesNotDecodeFailsTheWholeListing) {
  struct Case {
    const char* column;
    int index;
  };
  const Case cases[] = {
      {"witness_key_id", 2}, {"head_asserted_at", 3}, {"prior_head_digest_sha256_hex", 4},
      {"signed_at", 5},      {"signature_pqc", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::shared_ptr<SqliteBackend> backend = memory_store();
    const auto directory = SqliteDirectory::create(backend);
    ASSERT_TRUE(directory->store_lineage_head_cosign(cosign("k-1", "2026-03-01T00:00:00Z")));
    LineageHeadCosign elsewhere = cosign("k-1", "2026-03-01T00:00:00Z");
    elsewhere.lineage_key_id = "com-b";
    ASSERT_TRUE(directory->store_lineage_head_cosign(elsewhere));
    ASSERT_TRUE(directory->store_lineage_head_cosign(cosign("k-2", "2026-03-05T00:00:00Z")));
    // TEXT affinity turns numbers into text but keeps a BLOB a BLOB.
    backend->run_writer_task([&](Connection& db) {
      db.execute_batch("UPDATE federation_lineage_head_cosigns SET " + std::string(c.column) +
                       " = X'00ff' WHERE lineage_key_id = 'com-a' AND witness_key_id = 'k-2'");
    });
    try {
      directory->list_lineage_head_cosigns_for("com-a");
      ADD_FAILURE() << "the listing did not fail";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      EXPECT_EQ(error.detail(), "list lineage head cosigns: Invalid column type Blob at index: " +
                                    std::to_string(c.index) + ", name: " + c.column);
    }
    EXPECT_THAT(directory->list_lineage_head_cosigns_for("com-b"), ElementsAre(elsewhere));
  }
}

// A store whose statement fails after its row went in (an aborting trigger stands in for any
// failure inside the statement) reports the failure and leaves nothing of that row behind.
TEST(SqliteLineageCosignDisk, AFailedStoreLeavesTheTableUnchanged) {
  const std::shared_ptr<SqliteBackend> backend = memory_store();
  const auto directory = SqliteDirectory::create(backend);
  const LineageHeadCosign kept = cosign("k-1", "2026-03-01T00:00:00Z");
  ASSERT_TRUE(directory->store_lineage_head_cosign(kept));
  backend->run_writer_task([](Connection& db) {
    db.execute_batch(
        "CREATE TRIGGER refuse_cosign AFTER INSERT ON federation_lineage_head_cosigns WHEN "
        "NEW.witness_key_id = 'k-refused' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  });
  const LineageHeadCosign refused = cosign("k-refused", "2026-03-02T00:00:00Z");
  try {
    directory->store_lineage_head_cosign(refused);
    ADD_FAILURE() << "the store did not fail";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_EQ(error.detail(), "store lineage head cosign: refused by the test");
  }
  EXPECT_THAT(directory->list_lineage_head_cosigns_for("com-a"), ElementsAre(kept));
  EXPECT_THAT(disk_rows(*backend, "k-refused"), IsEmpty());
  // Nothing with the refused key was left behind: once the trigger is gone it stores anew.
  backend->run_writer_task([](Connection& db) { db.execute_batch("DROP TRIGGER refuse_cosign"); });
  EXPECT_TRUE(directory->store_lineage_head_cosign(refused));
  EXPECT_THAT(directory->list_lineage_head_cosigns_for("com-a"), ElementsAre(kept, refused));
}

}  // namespace
}  // namespace fenra::store::sqlite
