#pragma once

// The blob storages behind one typed fixture: a fresh in-memory SQLite store, or a freshly
// migrated PostgreSQL database of its own (the server scripts/with-postgres starts; skipped
// without one, failed under CI). The memory backend has no blob storage, so it is not in the
// list: every case here is a relational one.
//
// Each store also opens its directory on the same backend (the claims a blob write stores
// reference registered keys) and answers raw SQL for the rows whose writers are not part of the
// blob storage (minted community keys, stream DEK epochs, the pending ledger, eviction stamps).
// The SQL texts are test constants; the table names are qualified by each store.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::test {

struct SqliteBlobs {
  static constexpr bool kNeedsServer = false;
  static constexpr std::string_view kName = "sqlite";
  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::unique_ptr<sqlite::SqliteBlobStorage> storage;
  std::shared_ptr<const federation::FederationDirectory> directory;

  void open(std::uint64_t inline_cap) {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    backend = sqlite::open("sqlite::memory:", true);
    sqlite::SqliteBlobStorage::Options options;
    options.inline_cap = inline_cap;
    storage = std::make_unique<sqlite::SqliteBlobStorage>(backend, std::move(options));
    directory = sqlite::SqliteDirectory::create(backend);
  }
  // A storage that names no cap of its own, over a fresh backend whose opening was given `cap`
  // (nullopt: none, the opening's default).
  static std::unique_ptr<sqlite::SqliteBlobStorage> storage_over_backend_opened_with(
      std::optional<std::uint64_t> cap) {
    base::log::Capture quiet;
    sqlite::OpenSettings settings;
    if (cap) settings.inline_bytes_cap = *cap;
    return std::make_unique<sqlite::SqliteBlobStorage>(
        sqlite::open("sqlite::memory:", true, settings));
  }
  static std::string table(std::string_view name) { return std::string(name); }
  // Where the store keeps access stamps (sha256, last_accessed_at, access_count): a table of
  // their own, so that a read does not rewrite the blob row's inline body.
  static std::string access_stamps() { return "federation_blob_access"; }
  static std::string bytes_literal(std::string_view hex) { return "X'" + std::string(hex) + "'"; }
  static std::string now() { return "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')"; }
  void exec(const std::string& sql) {
    backend->run_writer_task([&](sqlite::Connection& db) { db.execute_batch(sql); });
  }
  std::int64_t count(const std::string& sql) {
    return backend->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }
};

struct PostgresBlobs {
  static constexpr bool kNeedsServer = true;
  static constexpr std::string_view kName = "postgres";
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<postgres::PostgresBackend> backend;
  std::unique_ptr<postgres::PostgresBlobStorage> storage;
  std::shared_ptr<const federation::FederationDirectory> directory;

  void open(std::uint64_t inline_cap) {
    scratch.emplace("fenra_blob");
    backend = postgres::PostgresBackend::open(scratch->url());
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
    postgres::PostgresBlobStorage::Options options;
    options.inline_cap = inline_cap;
    storage = std::make_unique<postgres::PostgresBlobStorage>(backend, std::move(options));
    directory = postgres::PostgresDirectory::create(backend);
  }
  // As SqliteBlobs': a second backend on the scratch database, opened with `cap`.
  std::unique_ptr<postgres::PostgresBlobStorage> storage_over_backend_opened_with(
      std::optional<std::uint64_t> cap) const {
    return std::make_unique<postgres::PostgresBlobStorage>(
        cap ? postgres::PostgresBackend::open(scratch->url(), postgres::default_pool_size(), *cap)
            : postgres::PostgresBackend::open(scratch->url()));
  }
  static std::string table(std::string_view name) { return "fenralens." + std::string(name); }
  // The blob row itself: PostgreSQL keeps large bodies out of line, so a stamp update is small.
  static std::string access_stamps() { return "fenralens.federation_blobs"; }
  static std::string bytes_literal(std::string_view hex) {
    return "'\\x" + std::string(hex) + "'::bytea";
  }
  static std::string now() { return "now()"; }
  void exec(const std::string& sql) { scratch->connect().exec_script(sql); }
  std::int64_t count(const std::string& sql) { return scratch->connect().exec(sql).int64(0, 0); }
};

template <typename Store>
class BlobStorageOnBackends : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kInlineCap = 4096;

  void SetUp() override {
    if (Store::kNeedsServer && postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    store_.open(kInlineCap);
  }
  void TearDown() override {
    store_.directory.reset();
    store_.storage.reset();
    store_.backend.reset();
  }

  const federation::BlobStorage& blobs() const { return *store_.storage; }
  std::string t(std::string_view name) const { return Store::table(name); }
  // The stored blobs as their sizes, least recently then least often accessed first, each with
  // its access count: "size:count" joined by spaces.
  std::string eviction_order() {
    std::string out;
    for (std::int64_t rank = 0;; ++rank) {
      const std::string where = " FROM " + Store::access_stamps() +
                                " ORDER BY last_accessed_at ASC, access_count ASC LIMIT 1 OFFSET " +
                                std::to_string(rank);
      if (store_.count("SELECT COUNT(*) FROM (SELECT 1" + where + ") s") == 0) return out;
      if (!out.empty()) out += ' ';
      out += std::to_string(store_.count("SELECT size_bytes FROM " + t("federation_blobs") +
                                         " WHERE sha256 = (SELECT sha256" + where + ")"));
      out += ':';
      out += std::to_string(store_.count("SELECT access_count" + where));
    }
  }
  std::int64_t rows(std::string_view name) {
    return store_.count("SELECT COUNT(*) FROM " + t(name));
  }

  Store store_;
};

using BlobBackends = ::testing::Types<SqliteBlobs, PostgresBlobs>;

// The typed cases' names: each backend's own.
struct BlobBackendNames {
  template <typename Store>
  static std::string GetName(int) {
    return std::string(Store::kName);
  }
};

}  // namespace fenra::store::test
