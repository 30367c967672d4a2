#pragma once

// The telemetry rows (fenra/store/telemetry.hpp) over a PostgreSQL backend.

#include <memory>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/telemetry.hpp"

namespace fenra::store::telemetry {
class TelemetryRows;
std::string typed_summary_node_id(std::string_view node_type, std::string_view tenant_id,
                                  base::Instant period_start);
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<telemetry::TelemetryRows> make_telemetry_rows(
    std::shared_ptr<PostgresBackend> backend);

// The node of one typed period summary (fenra/store/telemetry.hpp).
using telemetry::typed_summary_node_id;

// Writes the typed summary node in the ENVIRONMENT scope under the optimistic version gate:
// the version is read, then the insert or the update runs only while the row still holds that
// version. True when a row was inserted or updated, false when another writer changed the node
// in between. The producer tag "{node_type}_v1.6.2" is set on insert only. TelemetryError
// (backend) "typed upsert read version: {}" or "typed upsert: {}".
bool upsert_tsdb_summary_node(PostgresBackend& backend, std::string_view node_type,
                              std::string_view tenant_id, base::Instant period_start,
                              records::ConsolidationLevel level,
                              const base::json::Value& attributes, std::string_view updated_by);

}  // namespace fenra::store::postgres
