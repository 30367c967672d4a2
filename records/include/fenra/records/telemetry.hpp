#pragma once

// The telemetry store's records: one metric observation, the listing's filter and keyset
// cursor, a consolidation request over a period window and the summary a rollup writes per
// metric into the graph memory.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// One numeric value of a named metric for one tenant at one instant. `labels` none reads and
// is stored as JSON null.
struct MetricObservation {
  std::optional<std::string> metric_id;
  std::string metric_name;
  std::string tenant_id;
  double value = 0;
  std::optional<base::json::Value> labels;
  base::Instant observed_at;
  std::optional<base::Instant> expires_at;
};

struct MetricFilter {
  std::string tenant_id;
  std::optional<std::string> metric_name;
  std::optional<base::Instant> observed_after;   // inclusive
  std::optional<base::Instant> observed_before;  // exclusive
  std::optional<base::json::Value> labels_contains;
};

// The position after which the next page starts: (observed_at, metric_id) of the last row.
struct MetricCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_id;
};

enum class ConsolidationLevel : std::uint8_t { basic, daily, weekly, monthly };

// The window is [period_start, period_end).
struct ConsolidationRequest {
  std::string tenant_id;
  base::Instant period_start;
  base::Instant period_end;
  std::string locked_by;
  ConsolidationLevel level = ConsolidationLevel::basic;
};

struct ConsolidationOutcome {
  std::int64_t metrics_consolidated = 0;
  std::int64_t summaries_written = 0;
  std::int64_t edges_created = 0;
  std::int64_t raw_metrics_deleted = 0;
  bool ran = false;
  bool broke_stale_lock = false;
};

struct MetricSummary {
  std::string metric_name;
  std::string tenant_id;
  base::Instant period_start;
  base::Instant period_end;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_label_combinations = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::basic;
};

}  // namespace fenra::records
