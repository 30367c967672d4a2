#include "fenra/engine/legacy_migration.hpp"

#include "fenra/base/json/reader.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/common/lens/legacy_values.hpp"
#include "fenra/store/legacy_migration.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/legacy_migration.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/legacy_migration.hpp"

namespace fenra::engine {

std::string run_legacy_graph_migration(const EngineHandle& engine, std::string_view options_json) {
  engine.ensure_usable();
  store::legacy::LegacyMigrationOptions options;
  try {
    options = store::legacy::read_legacy_migration_options(options_json);
  } catch (const base::json::ParseError& error) {
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      std::string("LegacyMigrationOptions decode: ") + error.what());
  }
  const EngineParts& parts = engine.parts();
  const store::legacy::LegacyMigrationStats stats = engine.run([&] {
    if (const auto sqlite = store::sqlite::backend_of(parts.backend)) {
      return store::sqlite::run_legacy_graph_migration_sqlite(*sqlite, options);
    }
    if (const auto postgres = store::postgres::backend_of(parts.backend)) {
      return store::postgres::run_legacy_graph_migration_pg(*postgres, options);
    }
    throw store::lens::LensServiceError(
        store::legacy::kService, store::lens::LensServiceError::Kind::InvalidArgument,
        "the legacy graph migration runs on a SQLite or PostgreSQL store");
  });
  try {
    return store::legacy::write_legacy_migration_stats(stats);
  } catch (const base::Error& error) {
    throw base::Error(std::string("LegacyMigrationStats encode: ") + error.what());
  }
}

}  // namespace fenra::engine
