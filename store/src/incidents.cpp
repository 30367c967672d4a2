#include "fenra/store/incidents.hpp"

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/incident_store.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/incident_store.hpp"

namespace fenra::store::incidents {

std::unique_ptr<IncidentStore> incident_store(std::shared_ptr<Backend> backend) {
  switch (backend->kind()) {
    case StoreKind::kSqlite:
      return sqlite::make_incident_store(std::static_pointer_cast<sqlite::SqliteBackend>(backend));
    case StoreKind::kPostgres:
      return postgres::make_incident_store(
          std::static_pointer_cast<postgres::PostgresBackend>(backend));
    case StoreKind::kMemory:
      break;
  }
  throw kIncidentErrors.backend("this store keeps no incidents");
}

}  // namespace fenra::store::incidents
