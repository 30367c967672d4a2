#pragma once

// The store of one area on the backend the engine opened: made by the SQLite or the PostgreSQL
// maker of that area; null on the memory store, which keeps none of these areas (each caller
// refuses in its own words).

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store {

template <typename Store>
std::unique_ptr<Store> relational_store(
    const std::shared_ptr<Backend>& backend,
    std::unique_ptr<Store> (*on_sqlite)(std::shared_ptr<sqlite::SqliteBackend>),
    std::unique_ptr<Store> (*on_postgres)(std::shared_ptr<postgres::PostgresBackend>)) {
  switch (backend->kind()) {
    case StoreKind::kSqlite:
      return on_sqlite(std::static_pointer_cast<sqlite::SqliteBackend>(backend));
    case StoreKind::kPostgres:
      return on_postgres(std::static_pointer_cast<postgres::PostgresBackend>(backend));
    case StoreKind::kMemory:
      break;
  }
  return nullptr;
}

}  // namespace fenra::store
