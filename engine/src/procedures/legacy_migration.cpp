/*
 * Runs the legacy graph migration with JSON text in and JSON text out. Options are decoded before
 * any work starts, so malformed input is refused as an invalid argument with nothing migrated, and
 * the store's migration then runs through the engine's own run call.
 */
#include "fenra/engine/legacy_migration.hpp"

#include "fenra/base/json/reader.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/lens/legacy_values.hpp"
#include "fenra/store/legacy_migration.hpp"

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
  const store::legacy::LegacyMigrationStats stats =
      engine.run([&] { return store::run_legacy_graph_migration(parts.backend, options); });
  try {
    // Encoding comes after the migration, so a failure here does not mean the migration did not
    // run.
    return store::legacy::write_legacy_migration_stats(stats);
  } catch (const base::Error& error) {
    throw base::Error(std::string("LegacyMigrationStats encode: ") + error.what());
  }
}

}  // namespace fenra::engine
