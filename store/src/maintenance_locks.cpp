/*
 * Builds the maintenance lock store matching the backend by way of relational_store; a backend
 * that gets none is reported as a StoreError, never as a null pointer.
 */
#include "fenra/store/maintenance_locks.hpp"

#include <memory>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "relational_store.hpp"

namespace fenra::store::lens {

std::unique_ptr<MaintenanceLockStore> lock_store(std::shared_ptr<Backend> backend) {
  if (auto store = relational_store(backend, &sqlite::make_lock_store, &postgres::make_lock_store))
    return store;
  throw StoreError::backend("this store keeps no maintenance locks");
}

}  // namespace fenra::store::lens
