#pragma once

// The typed period summaries and the summary reads of the PostgreSQL telemetry rows
// (fenra/store/telemetry.hpp); every failure a TelemetryError as told there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/telemetry.hpp"
#include "fenra/store/telemetry.hpp"

namespace fenra::store::postgres {

class PgConnection;
class PostgresBackend;

namespace typed {

// The typed node write on `db`: the version read, then the insert or the update gated on it.
bool upsert_node(PgConnection& db, std::string_view node_type, std::string_view tenant_id,
                 base::Instant period_start, records::ConsolidationLevel level,
                 const std::string& attributes, std::string_view updated_by);

telemetry::TypedWrite consolidate(PostgresBackend& backend, telemetry::TypedSource source,
                                  const records::ConsolidationRequest& request);
std::vector<records::MetricSummary> query_summaries(PostgresBackend& backend,
                                                    records::ConsolidationLevel level,
                                                    std::string_view tenant_id,
                                                    base::Instant from, base::Instant to);
std::optional<records::MetricSummary> get_summary(PostgresBackend& backend,
                                                  const std::string& node_id);
std::uint64_t prune_summaries(PostgresBackend& backend, records::ConsolidationLevel level,
                              std::string_view tenant_id, base::Instant before);
std::vector<base::json::Value> query_summary_nodes(PostgresBackend& backend,
                                                   std::string_view node_type,
                                                   records::ConsolidationLevel level,
                                                   std::string_view tenant_id,
                                                   base::Instant from, base::Instant to);

}  // namespace typed
}  // namespace fenra::store::postgres
