// engine_store, node_identity and id_list (see engine_store.hpp).

#include "persist/engine_store.hpp"

#include <optional>

#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::py::persist_engine {

EngineStore engine_store(const engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  EngineStore store;
  store.services = parts.services;
  if (parts.postgres) {
    store.services.directory = store::postgres::PostgresDirectory::create(parts.postgres);
    store.storage = std::make_unique<store::postgres::PostgresBlobStorage>(parts.postgres);
  } else {
    store.services.directory = store::sqlite::SqliteDirectory::create(parts.sqlite);
    store.storage = std::make_unique<store::sqlite::SqliteBlobStorage>(parts.sqlite);
  }
  return store;
}

std::string node_identity(const engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  const std::optional<std::string> node =
      parts.postgres ? parts.postgres->node_key_id() : parts.sqlite->node_key_id();
  return node.value_or("");
}

base::json::Value id_list(const std::vector<std::string>& ids) {
  base::json::Array out;
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace fenra::py::persist_engine
