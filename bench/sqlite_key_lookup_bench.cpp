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

#include "fenra/base/log.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;

constexpr int kKeys = 20000;
constexpr int kReaders = 8;

std::string key_id(std::uint64_t i) { return "node-" + std::to_string(i % kKeys); }

// Distinct serve positions one microsecond apart, as the store's writers stamp them.
std::string admitted_at(int i) {
  std::string micros = std::to_string(i);
  micros.insert(0, 6 - micros.size(), '0');
  return "2026-01-02T03:04:05." + micros + "+00:00";
}

constexpr const char* kProbe =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, roles, attestation_evidence, consent_role, "
    "additional_scrubs FROM federation_keys WHERE key_id = ?1";

// One file store, seeded once for the whole run with kKeys self-signed key rows.
class KeyStore {
 public:
  static KeyStore& get() {
    static KeyStore store;
    return store;
  }
  ~KeyStore() {
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }
  sqlite::SqliteBackend& backend() { return *backend_; }
  const std::shared_ptr<sqlite::SqliteBackend>& shared() const { return backend_; }
  const std::string& path() const { return path_; }

 private:
  KeyStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-keys-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    ::setenv("FENRA_PERSIST_SQLITE_READERS", std::to_string(kReaders).c_str(), 1);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    backend_->run_writer_task([](sqlite::Connection& db) {
      sqlite::Transaction tx(db);
      sqlite::Statement insert = db.prepare(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
          "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
          "scrub_timestamp, persist_row_hash, roles, admitted_at) VALUES (?1, ?2, ?3, 'hybrid', "
          "'node', ?4, '2026-01-02T03:04:05+00:00', ?5, ?6, ?7, ?8, ?1, "
          "'2026-01-02T03:04:05+00:00', ?9, '[\"verify\"]', ?10)");
      const std::vector<std::uint8_t> hash(32, 0xab);
      for (int i = 0; i < kKeys; ++i) {
        const std::string id = key_id(i);
        insert.bind(1, id)
            .bind(2, "MCowBQYDK2VwAyEAq83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEg==")
            .bind(3, std::string(2604, 'M'))  // an ML-DSA-65 public key is 1952 bytes
            .bind(4, "ref-" + id)
            .bind(5, R"({"identity_type":"node","key_id":")" + id + R"(","roles":["verify"]})")
            .bind_blob(6, hash)
            .bind(7, std::string(88, 'S'))
            .bind(8, std::string(4412, 'P'))
            .bind(9, std::string(64, 'h'))
            .bind(10, admitted_at(i));
        insert.run();
        insert.reset();
      }
      tx.commit();
    });
  }

  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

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
