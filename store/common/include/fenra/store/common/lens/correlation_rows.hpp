#pragma once

// What the SQLite and PostgreSQL correlation stores share: the twenty columns in table order,
// the query's statement (every caller value a bound parameter, numbered in the order the
// filter's fields are added) and the service's errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/common/tasks/task_rows.hpp"
#include "fenra/store/correlations.hpp"

namespace fenra::store::correlations::detail {

using tasks::detail::Dialect;
using tasks::detail::RenderedSql;

inline constexpr std::string_view kColumns =
    "correlation_id, service_type, handler_name, action_type, request_data, response_data, "
    "status, created_at, updated_at, correlation_type, timestamp, metric_name, metric_value, "
    "log_level, trace_id, span_id, parent_span_id, tags, retention_policy, agent_occurrence_id";
// The same on PostgreSQL, where "timestamp" is quoted and the REAL metric value is read widened
// (exactly) to float8.
inline constexpr std::string_view kPgSelectColumns =
    "correlation_id, service_type, handler_name, action_type, request_data, response_data, "
    "status, created_at, updated_at, correlation_type, \"timestamp\", metric_name, "
    "metric_value::float8 AS metric_value, log_level, trace_id, span_id, parent_span_id, tags, "
    "retention_policy, agent_occurrence_id";
inline constexpr std::string_view kPgInsertColumns =
    "correlation_id, service_type, handler_name, action_type, request_data, response_data, "
    "status, created_at, updated_at, correlation_type, \"timestamp\", metric_name, "
    "metric_value, log_level, trace_id, span_id, parent_span_id, tags, retention_policy, "
    "agent_occurrence_id";

// The whole query_correlations statement, its last parameter the limit; refuses a limit outside
// [1, 10000] and then a cursor version other than "v1", before anything else.
RenderedSql render_correlation_query(const CorrelationFilter& filter,
                                     const std::optional<CorrelationCursor>& cursor,
                                     std::int64_t limit, Dialect dialect, std::string& statement);

}  // namespace fenra::store::correlations::detail
