// Grant tables are unions: two writers admitting overlapping sets for the same axes at the same
// time end with every recipient of either set, each row counted by exactly the writer that
// inserted it. Each writer is a store of its own (its own SQLite writer connection on one
// database file, its own PostgreSQL pool on one database), so the two meet only in the database.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::AtRestGrant;
using federation::BlobHash;

// Lets two threads, each with its own store on one shared database, admit overlapping recipient
// sets for the same forty axes, then adds up what they report and counts the rows left behind.
// SqliteWriters and PostgresWriters offer the same open(), writers and count(), so one test body
// serves both. open() must run before the threads start, and counting waits until both have
// joined.
constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
constexpr int kAxes = 40;

BlobHash sha_of(const std::string& text) {
  return crypto::sha256(federation::BlobBytes(text.begin(), text.end()));
}

struct SqliteWriters {
  static constexpr bool kNeedsServer = false;
  std::filesystem::path dir;
  std::vector<std::shared_ptr<sqlite::SqliteBackend>> backends;
  std::vector<std::unique_ptr<federation::BlobStorage>> writers;

  void open() {
    dir =
        std::filesystem::temp_directory_path() / ("fenra_grant_union_" + crypto::random_uuid_v4());
    std::filesystem::create_directories(dir);
    const std::string dsn = "sqlite:///" + (dir / "node.db").string();
    base::log::Capture quiet;
    for (int i = 0; i < 2; ++i) {
      backends.push_back(sqlite::open(dsn, false));
      writers.push_back(std::make_unique<sqlite::SqliteBlobStorage>(backends.back()));
    }
  }
  std::int64_t count(const std::string& table) {
    return backends[0]->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement s = db.prepare_uncached("SELECT COUNT(*) FROM " + table);
      s.step();
      return s.column_int64(0);
    });
  }
  // Writers share ownership of the backends, so both lists are emptied before the directory goes;
  // otherwise the database file would be removed while still open. The error code keeps a failed
  // removal from throwing out of the destructor, and an empty path means open() never got that
  // far.
  ~SqliteWriters() {
    writers.clear();
    backends.clear();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

struct PostgresWriters {
  static constexpr bool kNeedsServer = true;
  // Declared first and so destroyed last: writers and pools are gone before the database object
  // they point at.
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::vector<std::shared_ptr<postgres::PostgresBackend>> backends;
  std::vector<std::unique_ptr<federation::BlobStorage>> writers;

  void open() {
    scratch.emplace("fenra_grant_union");
    base::log::Capture quiet;
    for (int i = 0; i < 2; ++i) {
      backends.push_back(postgres::PostgresBackend::open(scratch->url()));
      // Migrated once, through the first pool and before the second writer is made.
      if (i == 0) postgres::run_migrations(*backends[0]);
      writers.push_back(std::make_unique<postgres::PostgresBlobStorage>(backends.back()));
    }
  }
  // Counts over a fresh connection, outside both writers' pools.
  std::int64_t count(const std::string& table) {
    return scratch->connect().exec("SELECT COUNT(*) FROM fenralens." + table).int64(0, 0);
  }
};

template <typename Writers>
class KeyGrantUnion : public ::testing::Test {
 protected:
  // Under CI a missing server is a failure, so the PostgreSQL half cannot drop out unnoticed;
  // elsewhere it is skipped. Both paths return before open().
  void SetUp() override {
    if (Writers::kNeedsServer && postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    writers_.open();
  }
  Writers writers_;
};

using TwoWriterBackends = ::testing::Types<SqliteWriters, PostgresWriters>;
TYPED_TEST_SUITE(KeyGrantUnion, TwoWriterBackends);

std::vector<AtRestGrant> wraps_for(const std::vector<std::string>& recipients) {
  std::vector<AtRestGrant> wraps;
  for (const std::string& recipient : recipients)
    wraps.push_back({recipient, kV2, "dek-" + recipient});
  return wraps;
}

TYPED_TEST(KeyGrantUnion, TwoWritersOfOverlappingSetsKeepEveryRecipientOnce) {
  // Six wraps are offered per axis for four distinct recipients; b and c are the contested ones.
  const std::vector<std::vector<std::string>> sets = {{"a", "b", "c"}, {"b", "c", "d"}};
  // written[w][axis]: member grants, then at-rest grants, each writer's own count.
  std::vector<std::vector<std::uint64_t>> member_written(2, std::vector<std::uint64_t>(kAxes));
  std::vector<std::vector<std::uint64_t>> rest_written(2, std::vector<std::uint64_t>(kAxes));
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // `w` is captured by value because the loop changes it while threads run. Each thread writes
    // only its own row of the result tables, so they need no lock.
    threads.emplace_back([&, w] {
      const federation::BlobStorage& writer = *this->writers_.writers[w];
      const std::vector<AtRestGrant> wraps = wraps_for(sets[w]);
      for (int axis = 0; axis < kAxes; ++axis) {
        member_written[w][axis] = writer.community_dek_put_member_grants(
            "c1", "m", static_cast<std::uint64_t>(axis), wraps);
        rest_written[w][axis] =
            writer.put_at_rest_grants(sha_of("blob-" + std::to_string(axis)), wraps, "community");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int axis = 0; axis < kAxes; ++axis) {
    SCOPED_TRACE(axis);
    // Whoever inserts b or c first counts it: 3 + 1 if one writer wins both, 2 + 2 if they split.
    // A sum of 5 or 6 would mean a row claimed twice.
    EXPECT_EQ(member_written[0][axis] + member_written[1][axis], 4u);
    EXPECT_EQ(rest_written[0][axis] + rest_written[1][axis], 4u);
    std::set<std::string> recipients;
    // Read through the second writer, which must also see what the first one inserted.
    for (const AtRestGrant& grant :
         this->writers_.writers[1]->list_at_rest_grants(sha_of("blob-" + std::to_string(axis))))
      recipients.insert(grant.recipient_key_id);
    EXPECT_EQ(recipients, (std::set<std::string>{"a", "b", "c", "d"}));
  }
  // 4 recipients on 40 axes make 160 rows in each table.
  EXPECT_EQ(this->writers_.count("federation_community_dek_member_grants"), 4 * kAxes);
  EXPECT_EQ(this->writers_.count("federation_blob_key_grants"), 4 * kAxes);
}

}  // namespace
}  // namespace fenra::store::test
