#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::engine::trace {

std::unique_ptr<TraceStore> trace_store_of(const EngineParts& parts) {
  if (store::postgres::backend_of(parts.backend)) {
    return postgres_trace_store(store::postgres::backend_of(parts.backend),
                                store::postgres::PostgresDirectory::create(store::postgres::backend_of(parts.backend)));
  }
  return sqlite_trace_store(store::sqlite::backend_of(parts.backend), store::sqlite::SqliteDirectory::create(store::sqlite::backend_of(parts.backend)));
}

}  // namespace fenra::engine::trace
