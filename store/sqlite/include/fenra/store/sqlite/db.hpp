#pragma once

// A thin RAII layer over libsqlite3: a connection, its statements with typed binds and column
// reads, and a transaction guard. Every SQLite file of the store goes through it.
//
// Threads: a Connection is opened with SQLite's per-connection mutex off, so it and every
// Statement prepared on it must be used by one thread at a time; the store serialises use with
// the writer mutex or a reader borrow. A Statement must not outlive its Connection.
//
// Errors: every failure throws SqliteError, whose what() is SQLite's own message for the
// connection (sqlite3_errmsg), so callers can wrap it as "<operation>: <sqlite error>".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace fenra::store::sqlite {

class SqliteError : public base::Error {
 public:
  // Where the failure arose; `code()` carries SQLite's extended result code.
  enum class Kind {
    kOpen,     // opening the connection (a NUL byte in the path included)
    kPrepare,  // compiling a statement
    kBind,     // binding a parameter
    kStep,     // running a prepared statement
    kExec,     // running a batch of statements
    kColumn,   // reading a column as a type it does not hold
    kConfig,   // a connection setting (function registration, database configuration)
  };

  SqliteError(Kind kind, int code, std::string message, int system_errno = 0)
      : Error(std::move(message)), kind_(kind), code_(code), system_errno_(system_errno) {}

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  // The operating system's error number behind a failed open (sqlite3_system_errno), 0 when
  // SQLite reported none. Only Connection::open fills it: the open's failure closes the
  // connection, so it cannot be asked afterwards.
  int system_errno() const noexcept { return system_errno_; }

 private:
  Kind kind_;
  int code_;
  int system_errno_;
};

// SQLite's fundamental datatypes, as sqlite3_column_type reports them.
enum class ColumnType { kInteger = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

class Connection;
namespace detail {
struct ConnectionCore;
}

// A prepared statement. Parameters are 1-based (?1, ?2, ...), columns 0-based. A statement from
// Connection::prepare returns to its connection's cache, reset and with its bindings cleared,
// when it is destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  // Text is copied into the statement, so the argument may die before step().
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  // Text bound in place, not copied: for a large value whose buffer the caller keeps alive and
  // unchanged until the statement's last step() with this binding (a row of a batch, a
  // parameter of the function that runs the statement). Never for a temporary.
  Statement& bind_unowned(int index, std::string_view value);

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Runs the statement to its next row: true when a row is ready for the column reads, false
  // when the statement has finished.
  bool step();
  // Runs a statement that returns no rows (or whose rows are not wanted) to completion.
  void run();
  // Makes the statement runnable again; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::kNull; }
  // Integer and real columns read as SQLite converts them; text, blob or NULL is refused.
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // A text (or blob) column as its bytes; NULL and numbers are refused.
  std::string column_text(int column) const;
  // NULL reads as none; otherwise as column_text.
  std::optional<std::string> column_optional_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

  // The result column names of the current run, asked of SQLite once, at the first call, and
  // kept until the statement starts its next run (a recompile after a schema change may name the
  // columns anew). Column i's name is text.substr(spans[i].first, spans[i].second); a column
  // SQLite could not name has the length kNoName. repeats_earlier[i] is true when an earlier
  // column has the same name, ASCII case aside.
  struct ResultNames {
    static constexpr std::uint32_t kNoName = UINT32_MAX;
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::vector<bool> repeats_earlier;
  };
  const ResultNames& result_names() const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::ConnectionCore* cache_owner, std::string cache_key);
  [[noreturn]] void fail(SqliteError::Kind kind, int code) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnectionCore* cache_owner_ = nullptr;  // null for an uncached statement
  std::string cache_key_;
  mutable std::optional<ResultNames> names_;
};

class Connection {
 public:
  // Opens `path` with the sqlite3_open_v2 flags given. A path holding a NUL byte is refused
  // before SQLite sees it.
  static Connection open(std::string_view path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by ';' (sqlite3_exec); their rows are discarded.
  void execute_batch(const std::string& sql);
  // A statement from this connection's cache, compiled on first use of the text (its first
  // statement only; use execute_batch for several). Two live
  // statements of the same text are two compiled statements; only one is kept afterwards.
  Statement prepare(std::string_view sql);
  // A statement outside the cache, for text run once (a migration step, a probe).
  Statement prepare_uncached(std::string_view sql);

  // The whole blob stored in `column` of the row `rowid` of `table` (database "main"), read
  // through SQLite's incremental blob I/O straight into the answer: one copy out of the pages,
  // and no walk over the record's other columns. A NULL or text value is refused (kColumn),
  // a missing row too (kStep). The handle lives only for the call.
  std::vector<std::uint8_t> read_blob_value(const char* table, const char* column,
                                            std::int64_t rowid);
  // read_blob_value into memory the caller hands out: `place(n)` is called once with the
  // value's size and answers exactly n writable bytes (fewer is refused, kStep), which the
  // value is read into with no buffer of the connection's own between.
  void read_blob_value_into(const char* table, const char* column, std::int64_t rowid,
                            const std::function<std::span<std::uint8_t>(std::size_t)>& place);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // Finalizes every cached statement (needed before the schema is edited under them, and
  // done by the destructor).
  void clear_cache() noexcept;

  sqlite3* handle() const noexcept;
  // SQLite's message for the last failure on this connection.
  std::string last_error_message() const;

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionCore> core);

  // On the heap so that moving the Connection leaves its statements' back-pointers valid.
  std::unique_ptr<detail::ConnectionCore> core_;
};

// "BEGIN DEFERRED" (or "BEGIN IMMEDIATE") on construction; commit() runs "COMMIT". Destroyed
// without a commit (an exception, an early return), it runs "ROLLBACK" when the connection is
// still inside the transaction and ignores that statement's own failure, so the first error is
// what propagates.
//
// A transaction that reads before it writes, while other connections may write the same file,
// must begin IMMEDIATE: it takes the write lock up front, waiting under the busy timeout. A
// deferred one would take a read snapshot first, and when another connection commits before
// it upgrades, SQLite refuses the upgrade at once ("database is locked") without waiting. So
// every write transaction on the writer connection begins IMMEDIATE; DEFERRED serves snapshot
// reads.
class Transaction {
 public:
  enum class Begin { kDeferred, kImmediate };
  explicit Transaction(Connection& connection, Begin begin = Begin::kDeferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace fenra::store::sqlite
