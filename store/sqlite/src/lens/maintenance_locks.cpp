// The maintenance locks on SQLite: every operation on the writer connection under its mutex, on
// the calling thread. A take is one IMMEDIATE transaction (the database's write lock from its
// first statement, so another process sharing the file cannot write between the upsert and the
// read-back), committed without a read-back when the upsert changed nothing. `locked_at` is the
// database clock's "YYYY-MM-DD HH:MM:SS.mmm" in UTC.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>

#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/maintenance_locks.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using lens::kLockErrors;
using lens::LensServiceError;
using lens::MaintenanceLock;

// Any constraint violation is an invalid argument, everything else a backend failure, both as
// "{context}: {sqlite error}".
LensServiceError map_sqlite_store_error(const SqliteError& error, std::string_view context) {
  const std::string text = std::string(context) + ": " + error.what();
  // The low byte of an extended result code is the primary code: a foreign-key failure is 787, and
  // 787 & 0xff is 19, SQLITE_CONSTRAINT. Comparing the whole code would turn such failures into
  // backend errors.
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) return kLockErrors.invalid_argument(text);
  return kLockErrors.backend(text);
}

// Translates SqliteError alone; a service error thrown inside fn passes through with the text it
// already has.
template <typename F>
decltype(auto) step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw map_sqlite_store_error(error, context);
  }
}

// Positions 0 to 4 must match the order of lens::kLockColumns, which kSelect lists. A NULL
// locked_at, as release() leaves it, skips the instant parsing and the field keeps its default.
MaintenanceLock maintenance_lock_from_sqlite_row(const Statement& row) {
  const records::RowReader read(kLockErrors.service, row);
  MaintenanceLock lock;
  lock.lock_key = read.text(0, "lock_key");
  lock.locked_by = read.opt_text(1, "locked_by");
  const std::optional<std::string> locked_at = read.opt_text(2, "locked_at");
  lock.lock_timeout_seconds = read.int32(3, "lock_timeout_seconds");
  const std::optional<std::string> metadata = read.opt_text(4, "metadata");
  if (locked_at) lock.locked_at = read.instant(*locked_at);
  lock.metadata = read.json(metadata);
  return lock;
}

const std::string kSelect = "SELECT " + std::string(lens::kLockColumns) +
                            " FROM fenralens_maintenance_locks WHERE lock_key = ?1";

// A new key is inserted. For an existing row the WHERE decides whether the caller may take it: no
// holder, no lock time, the same holder (a renewal), or a lock older than the timeout stored with
// it, not the one now requested. With 60 seconds stored and a lock at 12:00:00, another holder
// changes no row at 12:00:59 and takes over at 12:01:01. julianday counts days, hence the
// division; 86400.0 keeps it real, as the integer 60 / 86400 would be 0.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens_maintenance_locks (lock_key, locked_by, locked_at, "
    "lock_timeout_seconds, metadata) VALUES (?1, ?2, strftime('%Y-%m-%d %H:%M:%f', 'now'), ?3, "
    "?4) ON CONFLICT (lock_key) DO UPDATE SET locked_by = excluded.locked_by, locked_at = "
    "excluded.locked_at, lock_timeout_seconds = excluded.lock_timeout_seconds, metadata = "
    "excluded.metadata WHERE fenralens_maintenance_locks.locked_by IS NULL OR "
    "fenralens_maintenance_locks.locked_at IS NULL OR fenralens_maintenance_locks.locked_by = "
    "excluded.locked_by OR julianday('now') > julianday(fenralens_maintenance_locks.locked_at) "
    "+ (fenralens_maintenance_locks.lock_timeout_seconds / 86400.0)";

class SqliteLockStore final : public lens::MaintenanceLockStore {
 public:
  explicit SqliteLockStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

 private:
  std::optional<MaintenanceLock> acquire(std::string_view lock_key, std::string_view locked_by,
                                         std::int32_t timeout_seconds,
                                         const std::optional<base::json::Value>& metadata) override {
    const std::optional<std::string> metadata_text = lens::detail::json_encode(metadata);
    return backend_->run_writer_task([&](Connection& db) -> std::optional<MaintenanceLock> {
      step("try_acquire_lock begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        const bool changed = step("try_acquire_lock upsert", [&] {
          Statement upsert = db.prepare_uncached(kUpsert);
          upsert.bind(1, lock_key).bind(2, locked_by).bind(3, std::int64_t{timeout_seconds});
          upsert.bind(4, metadata_text);
          upsert.run();
          return db.changes() > 0;
        });
        // The row exists and the WHERE refused it, so another holder's lock is still running.
        // COMMIT frees the write lock, and the empty result tells the caller the lock was not
        // taken.
        if (!changed) {
          step("try_acquire_lock commit-noop", [&] { db.execute_batch("COMMIT"); });
          return std::nullopt;
        }
        std::optional<Statement> read;
        const bool found = step("try_acquire_lock readback", [&] {
          read.emplace(db.prepare_uncached(kSelect));
          read->bind(1, lock_key);
          return read->step();
        });
        if (!found) throw kLockErrors.backend("try_acquire_lock readback: no row");
        MaintenanceLock lock = maintenance_lock_from_sqlite_row(*read);
        // The SELECT still stands on its row; destroying it before COMMIT lets its read end with
        // the transaction. Decoding has to come first, since the row goes with the statement.
        read.reset();
        step("try_acquire_lock commit", [&] { db.execute_batch("COMMIT"); });
        return lock;
      } catch (...) {
        // Later operations share this connection, and SQLite refuses a BEGIN inside an open
        // transaction, so a failure after BEGIN, a failed COMMIT included, must close it before
        // the error travels on.
        records::rollback_quietly(db);
        throw;
      }
    });
  }

  // Clears the holder and the time but keeps the row, which the upsert then treats as free.
  // Because locked_by must match, a holder whose expired lock was taken over gets false and the
  // new holder keeps the lock; a second release also gets false, since NULL equals nothing.
  bool release(std::string_view lock_key, std::string_view locked_by) override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("release_lock exec", [&] {
        Statement update = db.prepare_uncached(
            "UPDATE fenralens_maintenance_locks SET locked_by = NULL, locked_at = NULL "
            "WHERE lock_key = ?1 AND locked_by = ?2");
        update.bind(1, lock_key).bind(2, locked_by);
        update.run();
        return db.changes() > 0;
      });
    });
  }

  // Returns the row as stored without checking the timeout, so an expired or released lock is
  // still reported; an empty result means the key has no row.
  std::optional<MaintenanceLock> find(std::string_view lock_key) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<MaintenanceLock> {
      std::optional<Statement> read;
      const bool found = step("get_lock query", [&] {
        read.emplace(db.prepare_uncached(kSelect));
        read->bind(1, lock_key);
        return read->step();
      });
      if (!found) return std::nullopt;
      return maintenance_lock_from_sqlite_row(*read);
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

std::unique_ptr<lens::MaintenanceLockStore> make_lock_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteLockStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
