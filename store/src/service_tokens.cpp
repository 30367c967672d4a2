/*
 * Chooses the SQLite or PostgreSQL revocation store for the opened backend and throws a StoreError
 * where relational_store yields null, as on the memory store, so a returned pointer is never null.
 */
#include "fenra/store/service_tokens.hpp"

#include <memory>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "relational_store.hpp"

namespace fenra::store::lens {

std::unique_ptr<RevokedServiceTokenStore> revocation_store(std::shared_ptr<Backend> backend) {
  if (auto store = relational_store(backend, &sqlite::make_revocation_store,
                                    &postgres::make_revocation_store))
    return store;
  throw StoreError::backend("this store keeps no service-token revocations");
}

}  // namespace fenra::store::lens
