#include "fenra/lens/engine_directory.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::lens {

std::shared_ptr<const federation::FederationDirectory> engine_directory(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  if (parts.postgres) return store::postgres::PostgresDirectory::create(parts.postgres);
  return store::sqlite::SqliteDirectory::create(parts.sqlite);
}

}  // namespace fenra::lens
