#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/trace_analytics.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_analytics.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::trace {

std::unique_ptr<TraceStore> trace_store_of(const EngineParts& parts) {
  if (parts.postgres) {
    return store::postgres::make_trace_store(
        parts.postgres, store::postgres::PostgresDirectory::create(parts.postgres));
  }
  if (parts.sqlite) {
    return store::sqlite::make_trace_store(parts.sqlite,
                                           store::sqlite::SqliteDirectory::create(parts.sqlite));
  }
  return nullptr;
}

std::unique_ptr<TraceRecords> trace_records_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_trace_records(parts.postgres);
  if (parts.sqlite) return store::sqlite::make_trace_records(parts.sqlite);
  return nullptr;
}

}  // namespace fenra::engine::trace

namespace fenra::engine::analytics {

std::unique_ptr<TraceAnalytics> analytics_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_trace_analytics(parts.postgres);
  return store::sqlite::make_trace_analytics(parts.sqlite);
}

}  // namespace fenra::engine::analytics
