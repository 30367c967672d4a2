#include "fenra/store/maintenance_locks.hpp"

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::lens {

std::unique_ptr<MaintenanceLockStore> lock_store(std::shared_ptr<Backend> backend) {
  switch (backend->kind()) {
    case StoreKind::kSqlite:
      return sqlite::make_lock_store(std::static_pointer_cast<sqlite::SqliteBackend>(backend));
    case StoreKind::kPostgres:
      return postgres::make_lock_store(
          std::static_pointer_cast<postgres::PostgresBackend>(backend));
    case StoreKind::kMemory:
      break;
  }
  throw StoreError::backend("this store keeps no maintenance locks");
}

}  // namespace fenra::store::lens
