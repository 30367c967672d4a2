#pragma once

// Row helpers the lens-service stores share: reading a SQLite column by name with the
// "decode <column>: {}" failure of the service, the same for a PostgreSQL getter, and the
// rollback that closes a SQLite transaction an operation leaves early.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::engine::lens::detail {

inline int column_index(const store::sqlite::Statement& row, std::string_view name,
                        const ServiceErrors& errors) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (name == sqlite3_column_name(row.handle(), i)) return i;
  }
  throw errors.backend("decode " + std::string(name) + ": no such column");
}

// read(index) with the column's failure as backend "decode <name>: {sqlite error}".
template <typename F>
auto sqlite_column(const store::sqlite::Statement& row, std::string_view name,
                   const ServiceErrors& errors, F&& read) {
  const int index = column_index(row, name, errors);
  try {
    return std::forward<F>(read)(index);
  } catch (const store::sqlite::SqliteError& error) {
    throw errors.backend("decode " + std::string(name) + ": " + error.what());
  }
}

// read() with a getter's failure as backend "decode <name>: {client error}".
template <typename F>
decltype(auto) pg_column(std::string_view name, const ServiceErrors& errors, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const LensServiceError&) {
    throw;
  } catch (const base::Error& error) {
    throw errors.backend("decode " + std::string(name) + ": " + error.what());
  }
}

// Rolls back a transaction still open when the operation leaves; a failed rollback is ignored
// (the error already met is the one reported).
class RollbackGuard {
 public:
  explicit RollbackGuard(store::sqlite::Connection& db) : db_(db) {}
  ~RollbackGuard() {
    if (!db_.in_transaction()) return;
    try {
      db_.execute_batch("ROLLBACK");
    } catch (...) {
    }
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  store::sqlite::Connection& db_;
};

}  // namespace fenra::engine::lens::detail
