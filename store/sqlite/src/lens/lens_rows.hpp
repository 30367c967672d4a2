#pragma once

// Row helpers the lens-service stores on SQLite share: reading a column by name with the
// "decode <column>: {}" failure of the service, and the rollback that closes a transaction an
// operation leaves early.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite::detail {

inline int column_index(const Statement& row, std::string_view name,
                        const lens::ServiceErrors& errors) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (name == sqlite3_column_name(row.handle(), i)) return i;
  }
  throw errors.backend("decode " + std::string(name) + ": no such column");
}

// read(index) with the column's failure as backend "decode <name>: {sqlite error}".
template <typename F>
auto sqlite_column(const Statement& row, std::string_view name,
                   const lens::ServiceErrors& errors, F&& read) {
  const int index = column_index(row, name, errors);
  try {
    return std::forward<F>(read)(index);
  } catch (const SqliteError& error) {
    throw errors.backend("decode " + std::string(name) + ": " + error.what());
  }
}

// Rolls back a transaction still open when the operation leaves; a failed rollback is ignored
// (the error already met is the one reported).
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& db) : db_(db) {}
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
  Connection& db_;
};

}  // namespace fenra::store::sqlite::detail
