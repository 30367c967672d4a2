#pragma once

// A thin RAII layer over libpq: one connection, parameterized statements with text parameters
// (bytes as binary), results in binary form decoded by column kind. Every PostgreSQL file of
// the store goes through it.
//
// Threads: a PgConnection is used by one thread at a time (the pool lends it to one operation);
// PgResult is a plain value that any thread may read.
//
// Results are requested in binary form, so instants, integers and doubles decode without
// depending on the session's DateStyle, TimeZone or extra_float_digits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

struct pg_conn;
struct pg_result;

namespace fenra::store::postgres {

// A failure reported by libpq or the server. what() is libpq's message without its trailing
// line feed; sqlstate() the server's SQLSTATE when the server raised it.
class PgError : public base::Error {
 public:
  explicit PgError(std::string message, std::optional<std::string> sqlstate = {})
      : Error(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  const std::optional<std::string>& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::optional<std::string> sqlstate_;
};

// One statement parameter: NULL, text (sent as text, the server casts it to the parameter's
// type), or bytes (sent in binary, for bytea).
class PgParam {
 public:
  PgParam(std::nullopt_t) {}
  PgParam(std::string_view text) : value_(std::string(text)) {}
  PgParam(const std::string& text) : value_(text) {}
  PgParam(const char* text) : value_(std::string(text)) {}
  PgParam(std::int64_t value) : value_(std::to_string(value)) {}
  PgParam(int value) : value_(std::to_string(value)) {}
  PgParam(bool value) : value_(std::string(value ? "true" : "false")) {}
  PgParam(double value);
  PgParam(const base::Instant& value);
  template <typename T>
  PgParam(const std::optional<T>& value) {
    if (value) *this = PgParam(*value);
  }
  static PgParam bytes(std::span<const std::uint8_t> data);
  // Bytes sent without a copy: the caller keeps them alive and unchanged until the statement
  // has run (a chunk body bound straight from the run that carries it).
  static PgParam borrowed_bytes(std::span<const std::uint8_t> data);

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_binary() const {
    return std::holds_alternative<std::vector<std::uint8_t>>(value_) ||
           std::holds_alternative<std::span<const std::uint8_t>>(value_);
  }
  const char* data() const;
  int length() const;

 private:
  std::variant<std::monostate, std::string, std::vector<std::uint8_t>,
               std::span<const std::uint8_t>>
      value_;
};

// A column reference: its name in the result or its zero-based position. A name matches
// exactly (case included); of two columns with one name, the first is read.
using Column = std::variant<std::string_view, int>;

class PgResult {
 public:
  explicit PgResult(pg_result* result);
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;
  ~PgResult();

  int rows() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;

  // Typed reads of one cell. Each throws PgError for a missing column, a column type the kind
  // does not accept, a NULL read by a required kind, or bytes that do not decode. The optional
  // forms give nothing for NULL.
  std::vector<std::uint8_t> bytes(int row, Column column) const;
  std::optional<std::vector<std::uint8_t>> opt_bytes(int row, Column column) const;
  base::Instant instant(int row, Column column) const;
  std::optional<base::Instant> opt_instant(int row, Column column) const;
  std::string text(int row, Column column) const;
  std::optional<std::string> opt_text(int row, Column column) const;
  // The same reads without a copy: the view points into the result and lives as long as it.
  std::string_view text_view(int row, Column column) const;
  std::optional<std::string_view> opt_text_view(int row, Column column) const;
  std::span<const std::uint8_t> bytes_view(int row, Column column) const;
  std::optional<std::vector<std::string>> opt_text_list(int row, Column column) const;
  base::json::Value json(int row, Column column) const;
  std::optional<base::json::Value> opt_json(int row, Column column) const;
  bool boolean(int row, Column column) const;
  std::optional<bool> opt_boolean(int row, Column column) const;
  std::int32_t int32(int row, Column column) const;
  std::optional<std::int32_t> opt_int32(int row, Column column) const;
  std::int64_t int64(int row, Column column) const;
  std::optional<std::int64_t> opt_int64(int row, Column column) const;
  double float64(int row, Column column) const;
  std::optional<double> opt_float64(int row, Column column) const;

 private:
  struct Cell {
    const char* data;
    int length;
    unsigned type;
  };
  int index_of(Column column) const;
  // The cell, or nothing for NULL; throws for a missing column or a type outside `accepted`.
  std::optional<Cell> cell(int row, Column column, std::span<const unsigned> accepted) const;
  Cell required(int row, Column column, std::span<const unsigned> accepted) const;

  struct Free {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Free> result_;
  // The result's column names (views into the result, which owns them and never moves them)
  // with their positions, ordered by name then position: a read by name is a binary search,
  // so a row decoder that names every cell pays no allocation and no scan per cell. Built
  // once with the result, read-only after, so reads from several threads stay safe.
  std::vector<std::pair<std::string_view, int>> names_;
};

// The connect time-out, in seconds, of a connection string that sets none: libpq's
// `connect_timeout` (which bounds the whole connection attempt, TLS and authentication
// included, per server address) is set to this when neither the string nor the environment
// variable PGCONNECT_TIMEOUT gives a value. A value the string or PGCONNECT_TIMEOUT gives is
// used as libpq defines it (0 waits without limit; values below 2 count as 2).
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

class PgConnection {
 public:
  // Connects to the database the connection string names (a postgresql:// or postgres:// URL
  // or key=value pairs). Every setting of the string, and libpq's environment defaults for the
  // ones it leaves out, mean what libpq says: `sslmode` (default "prefer"), `sslrootcert` and
  // the other TLS settings included, so "require", "verify-ca" or "verify-full" never fall
  // back to clear text. The connect time-out above applies when nothing sets one. A string
  // holding a NUL byte is refused before libpq sees it. Throws PgError.
  static PgConnection connect(std::string_view dsn);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;
  ~PgConnection();

  // Whether the link to the server is still up, as far as libpq knows.
  bool ok() const;

  // Runs one statement with numbered parameters ($1, $2, ...). Throws PgError for a failed
  // statement; the result holds the rows of a query.
  PgResult exec(std::string_view sql, std::span<const PgParam> params = {});
  PgResult exec(std::string_view sql, std::initializer_list<PgParam> params) {
    return exec(sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  // Runs statements without parameters, several separated by semicolons allowed; a text of
  // comments only runs nothing.
  void exec_script(std::string_view sql);

  // The server process serving this connection.
  int backend_pid() const;
  // The value this connection uses for a libpq connection option ("sslmode",
  // "connect_timeout", ...), or nothing when the option has none.
  std::optional<std::string> setting(std::string_view keyword) const;

 private:
  explicit PgConnection(pg_conn* connection) : connection_(connection) {}
  struct Free {
    void operator()(pg_conn* connection) const noexcept;
  };
  std::unique_ptr<pg_conn, Free> connection_;
};

// Whether a parsed connection string names its database: named, not given at all, or given
// as an empty text.
enum class DsnDatabase { kNamed, kMissing, kEmpty };

// Checks a connection string without connecting: it holds no NUL byte and the scheme or
// key=value form parses; answers whether it names a database. Throws PgError with the parser's
// message, or for a NUL byte "the connection string holds a NUL byte at position {n}: {string}",
// the string quoted with its controls escaped and any password replaced by "****".
DsnDatabase check_dsn(std::string_view dsn);

}  // namespace fenra::store::postgres
