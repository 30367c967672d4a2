// store::run_legacy_graph_migration (see fenra/store/legacy_migration.hpp): the run of the
// relational store the backend is.

#include "fenra/store/legacy_migration.hpp"

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/common/lens/legacy_values.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/legacy_migration.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/legacy_migration.hpp"

namespace fenra::store {

// SQLite is tried first, then PostgreSQL, and the first backend_of that recognises the backend
// decides which migration runs. The options pass through unchanged and that run's statistics are
// returned as they are.
legacy::LegacyMigrationStats run_legacy_graph_migration(
    const std::shared_ptr<Backend>& backend, const legacy::LegacyMigrationOptions& options) {
  if (const auto sqlite = sqlite::backend_of(backend)) {
    return sqlite::run_legacy_graph_migration_sqlite(*sqlite, options);
  }
  if (const auto postgres = postgres::backend_of(backend)) {
    return postgres::run_legacy_graph_migration_pg(*postgres, options);
  }
  // Reached only when neither lookup matched, so no migration has started by the time the caller
  // sees InvalidArgument.
  throw lens::LensServiceError(legacy::kService, lens::LensServiceError::Kind::InvalidArgument,
                               "the legacy graph migration runs on a SQLite or PostgreSQL store");
}

}  // namespace fenra::store
