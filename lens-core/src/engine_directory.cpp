#include "fenra/lens/engine_directory.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::lens {

std::shared_ptr<const federation::FederationDirectory> engine_directory(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  if (store::postgres::backend_of(parts.backend)) return store::postgres::PostgresDirectory::create(store::postgres::backend_of(parts.backend));
  return store::sqlite::SqliteDirectory::create(store::sqlite::backend_of(parts.backend));
}

}  // namespace fenra::lens
