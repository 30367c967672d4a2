#pragma once

// The legacy graph migration as the Engine offers it (fenra/store/legacy_migration.hpp): the
// options as JSON text in, the report as compact JSON text out, run on the engine's store.
//
// Threads: blocks the calling thread on the engine runtime until the run ends.

#include <string>
#include <string_view>

namespace fenra::engine {

class EngineHandle;

// EngineError kInvalidArgument "LegacyMigrationOptions decode: {}" for options that do not
// decode; a failed run is its lens::LensServiceError of the service "legacy_migration" (a store
// other than SQLite or PostgreSQL: invalid argument); base::Error "LegacyMigrationStats encode:
// {}" when the report cannot be written.
std::string run_legacy_graph_migration(const EngineHandle& engine, std::string_view options_json);

}  // namespace fenra::engine
