// The encrypted key-value records on SQLite: in the node's store on its writer, or in a kv file
// (or a private in-memory database) with one connection of its own, guarded by one mutex, so
// the records' statements run one at a time.
// A database without the table is brought to the store's schema by the migration phase first;
// a file that already holds the table (one an older release made for itself) is used as it
// stands, so a refused open never writes to it.

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/kv.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

using kv::Bytes;
using kv::ByteView;
using kv::KvTableError;
using kv::SealedRecord;

constexpr int kKvOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Another process holding the file's write lock is waited for this long before a statement
// fails as busy.
constexpr int kKvBusyTimeoutMs = 10'000;

constexpr std::string_view kSelectOne =
    "SELECT nonce, value_ct FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2";
constexpr std::string_view kInsert =
    "INSERT INTO encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kUpsert =
    "INSERT INTO encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ns_blind, key_blind) DO UPDATE SET nonce = "
    "excluded.nonce, value_ct = excluded.value_ct, key_nonce = excluded.key_nonce, key_ct = "
    "excluded.key_ct";
constexpr std::string_view kDelete =
    "DELETE FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2";
constexpr std::string_view kSelectNs =
    "SELECT key_blind, nonce, value_ct, key_nonce, key_ct FROM encrypted_kv WHERE ns_blind = ?1";

template <typename F>
auto table_call(F&& body) {
  try {
    return body();
  } catch (const SqliteError& e) {
    throw KvTableError(e.what());
  }
}

// The statements over whichever connection the table runs them on.
class SqliteKvTable : public kv::KvTable {
 public:
  std::optional<std::pair<Bytes, Bytes>> get(ByteView ns_blind,
                                             ByteView key_blind) const override {
    std::optional<std::pair<Bytes, Bytes>> out;
    run([&](Connection& db) {
      Statement st = db.prepare(kSelectOne);
      st.bind_blob(1, ns_blind).bind_blob(2, key_blind);
      if (st.step()) out.emplace(st.column_blob(0), st.column_blob(1));
    });
    return out;
  }

  void put(ByteView ns_blind, const SealedRecord& record, bool replace) const override {
    run([&](Connection& db) {
      db.prepare(replace ? kUpsert : kInsert)
          .bind_blob(1, ns_blind)
          .bind_blob(2, record.key_blind)
          .bind_blob(3, record.nonce)
          .bind_blob(4, record.value_ct)
          .bind_blob(5, record.key_nonce)
          .bind_blob(6, record.key_ct)
          .run();
    });
  }

  void remove(ByteView ns_blind, ByteView key_blind) const override {
    run([&](Connection& db) {
      db.prepare(kDelete).bind_blob(1, ns_blind).bind_blob(2, key_blind).run();
    });
  }

  std::vector<SealedRecord> list(ByteView ns_blind) const override {
    std::vector<SealedRecord> out;
    run([&](Connection& db) {
      Statement st = db.prepare(kSelectNs);
      st.bind_blob(1, ns_blind);
      while (st.step()) {
        out.push_back({st.column_blob(0), st.column_blob(1), st.column_blob(2),
                       st.column_blob(3), st.column_blob(4)});
      }
    });
    return out;
  }

  bool empty() const override {
    bool none = true;
    run([&](Connection& db) { none = !db.prepare("SELECT 1 FROM encrypted_kv LIMIT 1").step(); });
    return none;
  }

 protected:
  // Runs `statements` on the table's connection, one caller at a time; SQLite's failures leave
  // as KvTableError.
  virtual void run(const std::function<void(Connection&)>& statements) const = 0;
};

// A kv file's own connection.
class FileKvTable final : public SqliteKvTable {
 public:
  explicit FileKvTable(Connection connection) : db_(std::move(connection)) {}

 private:
  void run(const std::function<void(Connection&)>& statements) const override {
    table_call([&] {
      const std::lock_guard lock(mutex_);
      statements(db_);
      return 0;
    });
  }

  mutable std::mutex mutex_;  // guards db_: one statement of this table at a time
  mutable Connection db_;
};

// The node store's own table, on the backend's writer.
class BackendKvTable final : public SqliteKvTable {
 public:
  explicit BackendKvTable(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

 private:
  void run(const std::function<void(Connection&)>& statements) const override {
    table_call([&] {
      backend_->run_writer_task(statements);
      return 0;
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

bool holds_kv_table(Connection& db) {
  Statement probe = db.prepare_uncached(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'encrypted_kv'");
  return probe.step();
}

std::shared_ptr<const kv::KvTable> kv_table_over(Connection db) {
  table_call([&] {
    if (!holds_kv_table(db)) {
      register_sqlite_functions(db);
      db.execute_batch("PRAGMA foreign_keys = ON");
      try {
        run_migrations(db);
      } catch (const StoreError& e) {
        throw KvTableError(e.what());
      }
    }
    return 0;
  });
  return std::make_shared<FileKvTable>(std::move(db));
}

}  // namespace

std::shared_ptr<const kv::KvTable> make_kv_table(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<BackendKvTable>(std::move(backend));
}

}  // namespace fenra::store::sqlite

namespace fenra::store::kv {

std::shared_ptr<const KvTable> open_kv_file(const std::string& path) {
  using sqlite::Connection;
  Connection db = sqlite::table_call([&] {
    Connection c = Connection::open(path, sqlite::kKvOpenFlags);
    sqlite3_busy_timeout(c.handle(), sqlite::kKvBusyTimeoutMs);
    // Write-ahead logging: a writer of another process holds the write lock for one append, not
    // for a journal round, so writers of several processes do not starve each other into
    // "database is locked".
    c.execute_batch("PRAGMA journal_mode=WAL");
    return c;
  });
  return sqlite::kv_table_over(std::move(db));
}

std::shared_ptr<const KvTable> open_kv_memory() {
  return sqlite::kv_table_over(sqlite::table_call(
      [] { return sqlite::Connection::open(":memory:", sqlite::kKvOpenFlags); }));
}

}  // namespace fenra::store::kv
