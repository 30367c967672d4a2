/*
 * Gives a relational backend its correlation store by offering relational_store both the SQLite
 * and PostgreSQL factories; an empty result becomes a StoreError, so a caller never gets a null
 * pointer.
 */
#include "fenra/store/correlations.hpp"

#include <memory>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "relational_store.hpp"

namespace fenra::store::correlations {

std::unique_ptr<CorrelationStore> correlation_store(std::shared_ptr<Backend> backend) {
  if (auto store = relational_store(backend, &sqlite::make_correlation_store,
                                    &postgres::make_correlation_store))
    return store;
  throw StoreError::backend("this store keeps no correlations");
}

}  // namespace fenra::store::correlations
