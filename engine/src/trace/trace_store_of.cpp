#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine::trace {

std::unique_ptr<TraceStore> trace_store_of(const EngineParts& parts) {
  if (parts.postgres) {
    return postgres_trace_store(parts.postgres,
                                store::postgres::PostgresDirectory::create(parts.postgres));
  }
  return sqlite_trace_store(parts.sqlite, store::sqlite::SqliteDirectory::create(parts.sqlite));
}

}  // namespace fenra::engine::trace
