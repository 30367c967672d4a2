// The typed period consolidations and the summary reads and prune: the checks and their order,
// then the statements of the backend's telemetry rows.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"

namespace fenra::engine::telemetry {

namespace {

// An empty window is refused as well as a reversed one: from equal to to throws.
void check_window(base::Instant from, base::Instant to) {
  if (!(from < to)) {
    throw TelemetryError::invalid_argument("from (" + base::utc_text(from) + ") must be < to (" +
                                           base::utc_text(to) + ")");
  }
}

// Cuts the instant down to whole microseconds without rounding: 123456789 nanos become 123456000.
base::Instant to_micros(base::Instant instant) {
  return {instant.seconds, instant.nanos - instant.nanos % 1000};
}

}  // namespace

// Validation comes first, so a request it rejects by throwing never reaches the rows.
store::telemetry::TypedWrite consolidate_typed(TelemetryRows& rows, TypedSource source,
                                               const records::ConsolidationRequest& request) {
  validate_consolidation_request(request);
  return rows.consolidate_typed(source, request);
}

// The window is checked before the backend is asked, so a bad one raises an error and can't pass
// for an empty result.
std::vector<records::MetricSummary> query_summaries(TelemetryRows& rows,
                                                    records::ConsolidationLevel level,
                                                    std::string_view tenant_id,
                                                    base::Instant from, base::Instant to) {
  check_window(from, to);
  return rows.query_summaries(level, tenant_id, from, to);
}

// Looks the summary up by an id derived from its level, tenant, metric and period start. The start
// is cut to microseconds first, so two instants within the same microsecond lead to the same
// summary.
std::optional<records::MetricSummary> get_summary(TelemetryRows& rows,
                                                  records::ConsolidationLevel level,
                                                  std::string_view tenant_id,
                                                  std::string_view metric_name,
                                                  base::Instant period_start) {
  return rows.get_summary(
      summary_node_id(level, tenant_id, metric_name, to_micros(period_start)));
}

// Has a single bound and so no window to check; before is handed to the rows at full precision.
std::uint64_t prune_summaries(TelemetryRows& rows, records::ConsolidationLevel level,
                              std::string_view tenant_id, base::Instant before) {
  return rows.prune_summaries(level, tenant_id, before);
}

std::vector<base::json::Value> query_summary_nodes(TelemetryRows& rows,
                                                   std::string_view node_type,
                                                   records::ConsolidationLevel level,
                                                   std::string_view tenant_id,
                                                   base::Instant from, base::Instant to) {
  // The type is tested before the window, so a call with both wrong reports the type. A new
  // summary type has to be added here before it can be queried.
  if (node_type != "task_summary" && node_type != "conversation_summary" &&
      node_type != "trace_summary" && node_type != "audit_summary") {
    throw TelemetryError::invalid_argument("unknown summary node_type: " +
                                           std::string(node_type));
  }
  check_window(from, to);
  return rows.query_summary_nodes(node_type, level, tenant_id, from, to);
}

}  // namespace fenra::engine::telemetry
