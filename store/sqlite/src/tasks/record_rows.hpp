#pragma once

// What the agent record stores on SQLite share: the classification of a SQLite failure into the
// service's error, a step run under its failure context, the quiet rollback after a failed
// step, and the row reader whose every failure is the service's backend error.

#include <sqlite3.h>

#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/tasks/task_rows.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite::records {

using lens::LensServiceError;
namespace detail = tasks::detail;
using detail::Kind;

using sqlite::ColumnType;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;

// A foreign-key violation is a conflict, any other constraint violation (UNIQUE, CHECK, NOT
// NULL) an invalid argument, anything else a backend failure; "{context}: {sqlite error}".
inline LensServiceError classify_sqlite_error(std::string_view service, const SqliteError& error,
                                       std::string_view context) {
  const std::string text = std::string(context) + ": " + error.what();
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) {
    const bool foreign_key =
        std::string_view(error.what()).find("FOREIGN KEY") != std::string_view::npos;
    return detail::error(service, foreign_key ? Kind::Conflict : Kind::InvalidArgument, text);
  }
  return detail::backend(service, text);
}

template <typename F>
decltype(auto) step(std::string_view service, std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw classify_sqlite_error(service, error, context);
  }
}

// Runs "ROLLBACK" when a transaction is still open; its own failure is ignored so that the
// first error is the one reported.
inline void rollback_quietly(Connection& db) noexcept {
  try {
    if (db.in_transaction()) db.execute_batch("ROLLBACK");
  } catch (...) {
  }
}

// ---- row decoding (every failure is the service's backend error) ----

class RowReader {
  void expect(int index, ColumnType wanted) const {
    const ColumnType got = row_.column_type(index);
    if (got == wanted) return;
    static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    throw base::Error(std::string("invalid column type ") + kNames[static_cast<int>(got)] +
                      ", expected " + kNames[static_cast<int>(wanted)]);
  }
  template <typename F>
  auto read(std::string_view column, F&& fn) const {
    try {
      return fn();
    } catch (const std::exception& e) {
      throw detail::backend(service_, "decode " + std::string(column) + ": " + e.what());
    }
  }

 public:
  RowReader(std::string_view service, const Statement& row) : service_(service), row_(row) {}

  std::string text(int index, std::string_view column) const {
    return read(column, [&] {
      expect(index, ColumnType::kText);
      return row_.column_text(index);
    });
  }
  std::optional<std::string> opt_text(int index, std::string_view column) const {
    return read(column, [&]() -> std::optional<std::string> {
      if (row_.column_is_null(index)) return std::nullopt;
      expect(index, ColumnType::kText);
      return row_.column_text(index);
    });
  }
  std::int32_t int32(int index, std::string_view column) const {
    return read(column, [&] {
      expect(index, ColumnType::kInteger);
      const std::int64_t value = row_.column_int64(index);
      if (value < INT32_MIN || value > INT32_MAX) {
        throw base::Error("out of range integral type conversion attempted: " +
                          std::to_string(value));
      }
      return static_cast<std::int32_t>(value);
    });
  }
  std::optional<double> opt_real(int index, std::string_view column) const {
    return read(column, [&]() -> std::optional<double> {
      if (row_.column_is_null(index)) return std::nullopt;
      if (row_.column_type(index) == ColumnType::kInteger) {
        return static_cast<double>(row_.column_int64(index));
      }
      expect(index, ColumnType::kReal);
      return row_.column_double(index);
    });
  }
  bool boolean(int index, std::string_view column) const {
    return read(column, [&] {
      expect(index, ColumnType::kInteger);
      return row_.column_int64(index) != 0;
    });
  }

  base::Instant instant(const std::string& raw) const {
    try {
      return store::parse_datetime_column(raw);
    } catch (const std::exception& e) {
      throw detail::backend(service_,
                            std::string("datetime parse: ") + e.what() + " (raw=" + raw + ")");
    }
  }
  std::optional<base::json::Value> json(const std::optional<std::string>& raw) const {
    if (!raw) return std::nullopt;
    try {
      base::json::Value value = base::json::parse(*raw);
      codecs::detail::order_keys(value);
      return value;
    } catch (const std::exception& e) {
      throw detail::backend(service_,
                            std::string("json decode: ") + e.what() + " (raw=" + *raw + ")");
    }
  }

 private:
  std::string_view service_;
  const Statement& row_;
};


}  // namespace fenra::store::sqlite::records
