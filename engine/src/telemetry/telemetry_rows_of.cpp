/*
 * Builds the telemetry row access for an engine, from its Postgres handle if that is set and
 * otherwise from its SQLite handle.
 */
#include "fenra/engine/engine.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "fenra/store/sqlite/telemetry_rows.hpp"

namespace fenra::engine::telemetry {

std::unique_ptr<TelemetryRows> telemetry_rows_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_telemetry_rows(parts.postgres);
  return store::sqlite::make_telemetry_rows(parts.sqlite);
}

}  // namespace fenra::engine::telemetry
