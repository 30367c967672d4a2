#pragma once

// The telemetry store: metric observations recorded, listed newest first with a keyset cursor,
// and rolled up per period window into one summary node per metric of the graph memory, under a
// per-(period start, tenant) lock that a run older than an hour may take over. The rules (checks,
// their order, the rollup's arithmetic over summaries, node ids, the lock's life) are written
// once here; a backend only runs the statements of TelemetryRows (fenra/store/telemetry.hpp).
//
// Threads: safe from any thread; every call blocks on its backend and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/telemetry.hpp"
#include "fenra/store/telemetry.hpp"

namespace fenra::engine::telemetry {

using store::telemetry::MetricAggregate;
using store::telemetry::SummaryNode;
using store::telemetry::TelemetryError;
using store::telemetry::TelemetryRows;
using store::telemetry::TypedSource;

// The label cap in bytes: FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES, an unsigned decimal number
// with an optional leading "+", read at every call; 4096 when unset, empty or anything else.
std::size_t labels_cap();
// The labels' compact text (members in key order) under the cap: invalid argument "labels too
// large: {} bytes exceeds cap of {}" past it, internal "labels serialize: {}".
std::string encode_labels(const std::optional<base::json::Value>& labels);

void record_metric(TelemetryRows& rows, const records::MetricObservation& observation);
// The MetricListPage JSON text.
// The observations stored whole or not at all; the number stored. An empty batch touches
// nothing. The first failing observation in list order decides the error, in the backend's
// order of checks (TelemetryRows::batch_checks_labels_first).
std::int64_t record_metrics_batch(TelemetryRows& rows,
                                  const std::vector<records::MetricObservation>& observations);
// The histogram of the time-series edges created in [from, to) as a JSON object from label to
// count ({} when there is none). Unless from is earlier than to, an invalid argument
// "from ({}) must be < to ({})" before any database work.
std::string count_edges_by_relationship_in_window(TelemetryRows& rows, base::Instant from,
                                                  base::Instant to);
std::string list_metrics(TelemetryRows& rows, const records::MetricFilter& filter,
                         const std::optional<records::MetricCursor>& cursor, std::int64_t limit);
// The checks every consolidation makes before any database work, the first failure winning as
// an invalid argument: "tenant_id required", "period_end must be > period_start" (strictly
// later), "locked_by required".
void validate_consolidation_request(const records::ConsolidationRequest& request);
records::ConsolidationOutcome consolidate_period(TelemetryRows& rows,
                                                 const records::ConsolidationRequest& request);

// One typed consolidation: the request's checks (as validate_consolidation_request), then the
// source's counts and the typed node written under its version gate.
store::telemetry::TypedWrite consolidate_typed(TelemetryRows& rows, TypedSource source,
                                               const records::ConsolidationRequest& request);

// The summary reads and prune. A window must not be empty: invalid argument "from ({}) must be <
// to ({})", each bound as utc_text writes it. The typed node read checks its node type first:
// invalid argument "unknown summary node_type: {}" unless task_summary, conversation_summary,
// trace_summary or audit_summary. get_summary finds the metric summary by its node id, the
// period start cut to whole microseconds.
std::vector<records::MetricSummary> query_summaries(TelemetryRows& rows,
                                                    records::ConsolidationLevel level,
                                                    std::string_view tenant_id,
                                                    base::Instant from, base::Instant to);
std::optional<records::MetricSummary> get_summary(TelemetryRows& rows,
                                                  records::ConsolidationLevel level,
                                                  std::string_view tenant_id,
                                                  std::string_view metric_name,
                                                  base::Instant period_start);
std::uint64_t prune_summaries(TelemetryRows& rows, records::ConsolidationLevel level,
                              std::string_view tenant_id, base::Instant before);
std::vector<base::json::Value> query_summary_nodes(TelemetryRows& rows,
                                                   std::string_view node_type,
                                                   records::ConsolidationLevel level,
                                                   std::string_view tenant_id,
                                                   base::Instant from, base::Instant to);

// "tsdb:{level}:{tenant}:{metric}:{period start, RFC 3339 with +00:00}".
std::string summary_node_id(records::ConsolidationLevel level, std::string_view tenant_id,
                            std::string_view metric_name, base::Instant period_start);

}  // namespace fenra::engine::telemetry
