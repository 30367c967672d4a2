// Key record lookups by key id on a file database with 8 reader threads, against the physical
// limit: the same primary-key probe stepped with bare sqlite3 calls on a connection of each
// thread's own, reading the twenty columns without building a record. The store's path borrows a
// reader from the pool, runs the cached statement and decodes the row into a KeyRecord (JSON
// envelope and roles included), so the ratio is the cost of the pool hand-off and the decode.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/key_store_fixture.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"

namespace {

using namespace fenra::bench;
namespace sqlite = fenra::store::sqlite;

void BM_StoreKeyLookup(benchmark::State& state) {
  sqlite::SqliteBackend& backend = KeyStore::get().backend();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string id = key_id(i++ * 31);
    auto record = backend.run_reader_task(
        [&](sqlite::Connection& db) { return sqlite::select_key_record(db, id); });
    if (!record) state.SkipWithError("key missing");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreKeyLookup)->Threads(kReaders)->UseRealTime();

void BM_BareSqliteProbe(benchmark::State& state) {
  const std::string path = KeyStore::get().path();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, kProbe, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string id = key_id(i++ * 31);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("key missing");
    for (int c = 0; c < 20; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqliteProbe)->Threads(kReaders)->UseRealTime();

// Replication serving: a peer pages the whole signed key-record feed, 500 rows a page, through
// the directory (cursor, statement, decode into served records), against a bare sqlite3 scan
// that steps the same twenty columns of every row in key order without building anything.
void BM_SignedKeyFeedPages(benchmark::State& state) {
  const sqlite::SqliteDirectory directory(KeyStore::get().shared());
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::optional<fenra::records::FeedPosition> since;
    for (;;) {
      const auto page = directory.list_signed_key_records_since(since, 500);
      if (page.empty()) break;
      rows += static_cast<std::int64_t>(page.size());
      since = fenra::records::FeedPosition{page.back().admitted_at, page.back().record.key_id};
    }
  }
  if (rows != static_cast<std::int64_t>(state.iterations()) * kKeys) {
    state.SkipWithError("the feed did not serve every row once");
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_SignedKeyFeedPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSqliteScan(benchmark::State& state) {
  const std::string path = KeyStore::get().path();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const std::string scan = std::string(kProbe).substr(0, std::string(kProbe).find(" WHERE")) +
                           " ORDER BY key_id";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, scan.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  std::int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 20; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
      ++rows;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_BareSqliteScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
