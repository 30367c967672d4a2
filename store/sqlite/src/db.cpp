#include "fenra/store/sqlite/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "fenra/store/common/statement_tally.hpp"

namespace fenra::store::sqlite {

namespace detail {

struct ConnectionCore {
  sqlite3* db = nullptr;
  // Idle compiled statements by SQL text. A borrowed statement is out of the map until its
  // Statement dies, so one text used twice at once compiles twice. Touched only by the thread
  // that is using the connection.
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  ~ConnectionCore() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    // v2: a statement that escaped (a caller bug) keeps the handle alive instead of leaking
    // into a use-after-free of the connection.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace detail

namespace {

std::string message_of(sqlite3* db, int code) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

}  // namespace

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, detail::ConnectionCore* cache_owner, std::string cache_key)
    : stmt_(stmt), cache_owner_(cache_owner), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_owner_ = std::exchange(other.cache_owner_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    names_ = std::move(other.names_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  names_.reset();
  if (stmt_ == nullptr) return;
  if (cache_owner_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    try {
      auto [it, inserted] = cache_owner_->cache.try_emplace(std::move(cache_key_), stmt_);
      if (inserted) {
        stmt_ = nullptr;
        return;
      }
    } catch (...) {
      // Out of memory while caching: the statement is simply not kept.
    }
  }
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::fail(SqliteError::Kind kind, int code) const {
  throw SqliteError(kind, code, message_of(sqlite3_db_handle(stmt_), code));
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text stays a text.
  static constexpr char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(SqliteError::Kind::kBind, rc);
  return *this;
}

bool Statement::step() {
  if (sqlite3_stmt_busy(stmt_) == 0) {
    // A new run, which may recompile the statement: its column names are asked again.
    names_.reset();
    count_statement(sqlite3_sql(stmt_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The legacy interface's generic error code is refined by reset; the message stays.
  std::string message = message_of(sqlite3_db_handle(stmt_), rc);
  int code = sqlite3_extended_errcode(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  throw SqliteError(SqliteError::Kind::kStep, code, std::move(message));
}

void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  names_.reset();
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

const Statement::ResultNames& Statement::result_names() const {
  if (names_) return *names_;
  const auto folded_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
  };
  ResultNames names;
  const int count = column_count();
  names.spans.reserve(static_cast<std::size_t>(count));
  names.repeats_earlier.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column == nullptr) {
      names.spans.emplace_back(0, ResultNames::kNoName);
      names.repeats_earlier.push_back(false);
      continue;
    }
    const std::string_view text(column);
    bool repeats = false;
    for (int j = 0; j < i && !repeats; ++j) {
      const auto [offset, length] = names.spans[static_cast<std::size_t>(j)];
      repeats = length != ResultNames::kNoName &&
                folded_equal(std::string_view(names.text).substr(offset, length), text);
    }
    names.spans.emplace_back(static_cast<std::uint32_t>(names.text.size()),
                             static_cast<std::uint32_t>(text.size()));
    names.repeats_earlier.push_back(repeats);
    names.text.append(text);
  }
  names_ = std::move(names);
  return *names_;
}

ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}

namespace {

[[noreturn]] void wrong_type(int column, const char* wanted, ColumnType got) {
  static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  throw SqliteError(SqliteError::Kind::kColumn, SQLITE_MISMATCH,
                    "column " + std::to_string(column) + " holds " + kNames[static_cast<int>(got)] +
                        ", not " + wanted);
}

}  // namespace

std::int64_t Statement::column_int64(int column) const {
  ColumnType type = column_type(column);
  if (type != ColumnType::kInteger && type != ColumnType::kReal) {
    wrong_type(column, "INTEGER", type);
  }
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  ColumnType type = column_type(column);
  if (type != ColumnType::kInteger && type != ColumnType::kReal) wrong_type(column, "REAL", type);
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  ColumnType type = column_type(column);
  if (type != ColumnType::kText && type != ColumnType::kBlob) wrong_type(column, "TEXT", type);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  ColumnType type = column_type(column);
  if (type != ColumnType::kBlob && type != ColumnType::kText) wrong_type(column, "BLOB", type);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

// ---- Connection -------------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

namespace {

// The library's memory statistics take one process-wide lock on every allocation, which
// readers on many threads then queue on; nothing here reads those statistics. The setting
// must come before the library initializes: when something else in the process (the host's
// own sqlite3 module) has initialized it first, the call is refused and the default stays.
void configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// Database files hold what a node keeps private (password verifiers among it), so a file and
// its journals are its owner's alone. SQLite makes the journals (-journal, -wal, -shm) with the
// mode of the database file, so a new file is made 0600 before SQLite first opens it, whatever
// the umask; a file an earlier run left with wider bits is narrowed, journals included, when it
// is opened for writing. Names SQLite reads as memory or URIs are left to it.
void keep_private(const std::string& path, int flags) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  if ((flags & SQLITE_OPEN_MEMORY) != 0 || (flags & SQLITE_OPEN_READWRITE) == 0) return;
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
      continue;
    }
    // A file of another owner cannot be narrowed here; SQLite's own open then says what it can.
    (void)::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

Connection Connection::open(std::string_view path, int flags) {
  configure_library_once();
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    throw SqliteError(SqliteError::Kind::kOpen, SQLITE_MISUSE,
                      "database path contains a NUL byte at position " + std::to_string(nul));
  }
  auto core = std::make_unique<detail::ConnectionCore>();
  std::string path_text(path);
  keep_private(path_text, flags);
  int rc = sqlite3_open_v2(path_text.c_str(), &core->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = message_of(core->db, rc);
    int code = core->db != nullptr ? sqlite3_extended_errcode(core->db) : rc;
    int system_errno = core->db != nullptr ? sqlite3_system_errno(core->db) : 0;
    throw SqliteError(SqliteError::Kind::kOpen, code, std::move(message), system_errno);
  }
  sqlite3_extended_result_codes(core->db, 1);
  return Connection(std::move(core));
}

sqlite3* Connection::handle() const noexcept { return core_ ? core_->db : nullptr; }

std::string Connection::last_error_message() const { return sqlite3_errmsg(core_->db); }

void Connection::execute_batch(const std::string& sql) {
  count_statement(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(core_->db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(SqliteError::Kind::kExec, sqlite3_extended_errcode(core_->db),
                      std::move(message));
  }
}

Statement Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = core_->cache.find(key); it != core_->cache.end()) {
    sqlite3_stmt* stmt = it->second;
    core_->cache.erase(it);
    return Statement(stmt, core_.get(), std::move(key));
  }
  Statement fresh = prepare_uncached(sql);
  fresh.cache_owner_ = core_.get();
  fresh.cache_key_ = std::move(key);
  return fresh;
}

Statement Connection::prepare_uncached(std::string_view sql) {
  // SQLite takes the length as an int: a longer text would be read up to its first NUL instead.
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SqliteError::Kind::kPrepare, SQLITE_TOOBIG,
                      "statement text of " + std::to_string(sql.size()) + " bytes is too long");
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(core_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    throw SqliteError(SqliteError::Kind::kPrepare, sqlite3_extended_errcode(core_->db),
                      sqlite3_errmsg(core_->db));
  }
  if (stmt == nullptr) {
    // Only white space or comments: nothing SQLite could run.
    throw SqliteError(SqliteError::Kind::kPrepare, SQLITE_MISUSE, "statement holds no SQL");
  }
  return Statement(stmt, nullptr, {});
}

std::int64_t Connection::changes() const { return sqlite3_changes64(core_->db); }

std::vector<std::uint8_t> Connection::read_blob_value(const char* table, const char* column,
                                                      std::int64_t rowid) {
  std::vector<std::uint8_t> bytes;
  read_blob_value_into(table, column, rowid, [&](std::size_t size) {
    bytes.resize(size);
    return std::span<std::uint8_t>(bytes);
  });
  return bytes;
}

void Connection::read_blob_value_into(
    const char* table, const char* column, std::int64_t rowid,
    const std::function<std::span<std::uint8_t>(std::size_t)>& place) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(core_->db, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(core_->db);
    sqlite3_blob_close(blob);  // a failed open may still hand back a handle; null is a no-op
    // SQLITE_ERROR here is a value that is not a blob or a row that is not there.
    throw SqliteError(rc == SQLITE_ERROR ? SqliteError::Kind::kColumn : SqliteError::Kind::kStep,
                      rc, std::string("blob open ") + table + "." + column + ": " + message);
  }
  // The handle is closed on every way out, a throwing `place` included.
  const std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> handle(blob, sqlite3_blob_close);
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  const std::span<std::uint8_t> into = place(size);
  if (into.size() != size) {
    throw SqliteError(SqliteError::Kind::kStep, SQLITE_MISUSE,
                      std::string("blob read ") + table + "." + column + ": given " +
                          std::to_string(into.size()) + " bytes for " + std::to_string(size));
  }
  rc = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, into.data(), static_cast<int>(size), 0);
  if (rc != SQLITE_OK) {
    throw SqliteError(SqliteError::Kind::kStep, rc,
                      std::string("blob read ") + table + "." + column + ": " +
                          sqlite3_errmsg(core_->db));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(core_->db); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(core_->db) == 0; }

void Connection::clear_cache() noexcept {
  for (auto& [sql, stmt] : core_->cache) sqlite3_finalize(stmt);
  core_->cache.clear();
}

// ---- Transaction ------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection, Begin begin) : connection_(connection) {
  connection_.execute_batch(begin == Begin::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (done_ || !connection_.in_transaction()) return;
  sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.execute_batch("COMMIT");
  done_ = true;
}

}  // namespace fenra::store::sqlite
