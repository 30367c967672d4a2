#include "fenra/store/correlations.hpp"

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::correlations {

std::unique_ptr<CorrelationStore> correlation_store(std::shared_ptr<Backend> backend) {
  switch (backend->kind()) {
    case StoreKind::kSqlite:
      return sqlite::make_correlation_store(std::static_pointer_cast<sqlite::SqliteBackend>(backend));
    case StoreKind::kPostgres:
      return postgres::make_correlation_store(
          std::static_pointer_cast<postgres::PostgresBackend>(backend));
    case StoreKind::kMemory:
      break;
  }
  throw StoreError::backend("this store keeps no correlations");
}

}  // namespace fenra::store::correlations
