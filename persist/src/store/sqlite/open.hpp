#pragma once

// Opening the SQLite store: a connection string becomes one writer connection and a pool of
// read-only readers, each prepared identically, wrapped in the SqliteBackend that every SQLite
// store operation runs against; then the migration phase brings the schema up to date before
// anything else may use the backend.
//
// Threads: the writer is shared by every operation and used only under Writer's mutex; a reader
// is used by the one operation that borrowed it. The open itself runs on the calling thread
// (store interfaces are synchronous; async callers reach them through the blocking pool).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "store/sqlite/db.hpp"
#include "store/sqlite/migrate.hpp"

namespace fenra::persist::store::sqlite {

// sqlite3_open_v2 flags: READWRITE | CREATE | URI | NOMUTEX, and READONLY | URI | NOMUTEX.
inline constexpr int kWriterOpenFlags = 0x8046;
inline constexpr int kReaderOpenFlags = 0x8041;

// The store error of the open, as the engine reports it: what() is the kind's prefix
// ("backend: " or "migration: ") followed by detail(), the step's own message.
class SqliteStoreError : public base::Error {
 public:
  enum class Kind { kBackend, kMigration };

  SqliteStoreError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The file path a "sqlite://" connection string names: the string without "sqlite:///", else
// without "sqlite://", else unchanged. "sqlite:///" alone gives "" (a private temporary
// database); four slashes give an absolute path; a "file:" path is read as an SQLite URI.
std::string sqlite_path_from_dsn(std::string_view dsn);

// The number of readers: FENRA_PERSIST_SQLITE_READERS when it holds an unsigned decimal
// (surrounding white space and one leading '+' allowed), else the hardware threads clamped to
// [2, 8], or 2 when the system reports none. Read at every open.
std::size_t reader_count();
// The same rule over given inputs: the variable's raw bytes (none when unset) and the hardware
// thread count (0 when unknown).
std::size_t reader_count_from(std::optional<std::string_view> variable, unsigned hardware_threads);

// Whether a file database at `path` gets reader connections.
bool opens_readers(std::string_view path, std::size_t count);

// The writer connection and the mutex that serialises every use of it.
class Writer {
 public:
  explicit Writer(Connection connection) : connection_(std::move(connection)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs fn(Connection&) holding the writer mutex for its whole run.
  template <typename F>
  decltype(auto) run(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(connection_);
  }

 private:
  std::mutex mutex_;       // guards connection_
  Connection connection_;  // the only read-write connection of the process to this database
};

// The read-only connections: a stack, so the most recently returned one is borrowed first
// (its page cache is the warmest).
class ReadPool {
 public:
  // The readers in the order they were opened; the total is their number.
  explicit ReadPool(std::vector<Connection> readers);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A borrowed reader; returning it (the lease's end) pushes it back and wakes one waiter.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return &*connection_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, Connection connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ReadPool* pool_;
    std::optional<Connection> connection_;
  };

  // Waits until a reader is free. On the empty pool (total 0) this is a programming error that
  // stops the process: callers read on the writer then.
  Lease acquire();
  std::size_t total() const noexcept { return total_; }

 private:
  void give_back(Connection connection) noexcept;

  std::mutex mutex_;                   // guards idle_
  std::condition_variable available_;  // signalled when a reader returns to idle_
  std::vector<Connection> idle_;       // back() is the most recently returned
  const std::size_t total_;
};

class SqliteBackend {
 public:
  SqliteBackend(std::shared_ptr<Writer> writer, std::shared_ptr<ReadPool> readers);
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  const std::shared_ptr<Writer>& writer() const noexcept { return writer_; }
  const std::shared_ptr<ReadPool>& readers() const noexcept { return readers_; }

  // Runs fn(Connection&) on the writer under its mutex.
  template <typename F>
  decltype(auto) run_writer_task(F&& fn) {
    return writer_->run(std::forward<F>(fn));
  }
  // Runs fn(Connection&) on a borrowed reader, or on the writer under its mutex when the pool
  // is empty (an in-memory or reader-less database).
  template <typename F>
  decltype(auto) run_reader_task(F&& fn) {
    if (readers_->total() == 0) return writer_->run(std::forward<F>(fn));
    ReadPool::Lease reader = readers_->acquire();
    return std::forward<F>(fn)(*reader);
  }

  // This node's key id; empty until the engine sets it.
  std::optional<std::string> node_key_id() const;
  void set_node_key_id(std::string key_id);
  // This node's self key id (the edge sets it once at start); empty until then.
  std::optional<std::string> self_key_id() const;
  void set_self_key_id(std::string key_id);

 private:
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<ReadPool> readers_;
  mutable std::shared_mutex node_key_id_lock_;  // guards node_key_id_
  std::optional<std::string> node_key_id_;
  mutable std::shared_mutex self_key_id_lock_;  // guards self_key_id_
  std::optional<std::string> self_key_id_;
};

// Registers fenra_sha256_ed25519_raw(x) on a connection: NULL for NULL; for text, the trimmed
// text decoded as padded standard base64 and, when that gives exactly 32 bytes, the lower-case
// hex SHA-256 of them, else NULL; any other argument type fails the statement.
void register_sqlite_functions(Connection& connection);

struct OpenSettings {
  MigrationSettings migrations;
};

// Opens the store for a "sqlite://" connection string (in_memory: one of the three in-memory
// forms) and runs the migration phase. Throws SqliteStoreError.
std::shared_ptr<SqliteBackend> open(std::string_view dsn, bool in_memory,
                                    const OpenSettings& settings = {});

// The migration phase on the writer: the V070 checksum repair, the migrations, the
// portable-default repair and the two backfills. Throws SqliteStoreError.
void run_migrations(Connection& writer, const MigrationSettings& settings = {});

// Fills trace_events.shard_key where it is NULL, 5000 rows per transaction. Throws SqliteError.
void backfill_trace_dedup_shard_keys(Connection& writer);
// Fills the subject digest of revocations that lack it from the revoked key's Ed25519 key and
// returns the number still without one. Throws SqliteError.
std::int64_t backfill_revocation_subject_digests(Connection& writer);

}  // namespace fenra::persist::store::sqlite
