#pragma once

// The building blocks of the SQLite read queries over trace events: a filter rendered as
// numbered conditions with their bind values, the caller's visibility predicates numbered
// behind them, their composition into one WHERE clause, and the task-class OR group of the
// trace rollups. Placeholders are "?N", N being the value's 1-based position in the bind list
// of the whole statement, so a statement may list its values in any order relative to its text.
//
// Pure functions of their inputs; they run on the caller's thread and cache nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/task_class.hpp"

namespace fenra::store::read_query {

// A half-open window: since <= t < until. An inverted window selects nothing.
struct TimeWindow {
  base::Instant since;
  base::Instant until;

  bool operator==(const TimeWindow&) const = default;
};

// Every field may be absent; an absent field adds no condition.
struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<TimeWindow> admitted_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<records::TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;
};

using SqlValue = std::variant<std::int64_t, std::string>;

// A SQL fragment and its bind values in statement order.
struct SqlClause {
  std::string sql;
  std::vector<SqlValue> values;

  bool operator==(const SqlClause&) const = default;
};

// The i-th "?" (1-based, left to right) followed by the decimal offset + i.
std::string number_placeholders(std::string_view fragment, std::size_t offset);

// "WHERE " and the filter's conditions joined by " AND " (values numbered from 1), or an empty
// clause for an empty filter. The event-time window binds instants as record instants (UTC
// "+00:00", 0, 3, 6 or 9 fractional digits), the admission window as admission stamps (six
// fractional digits and "Z"), matching how each column is stored; a flag binds 0 or 1.
SqlClause trace_filter_sql(const TraceFilter& filter);

// The cohort-scope predicate in the SQLite style, numbered after `offset`; a list value binds
// as its members joined by ",". `target_override_column` (the family and community test column
// when given) and `dimension_column` serve attestation rows.
SqlClause scope_visibility_sql(const CallerScope& scope, std::string_view scope_column,
                               std::string_view target_column,
                               std::optional<std::string_view> target_override_column,
                               std::optional<std::string_view> dimension_column,
                               std::size_t offset);

// (tier <> 'local'), or (tier <> 'local' OR owner = ?k) with the caller's key id bound.
SqlClause tier_visibility_sql(std::optional<std::string_view> caller_key_id,
                              std::string_view tier_column, std::string_view owner_column,
                              std::size_t offset);

// The full WHERE clause of a read over trace_events: the filter's conditions, then the
// visibility predicate on cohort_scope / cohort_target_id. Always present, so a trace read is
// always limited to what the caller may see.
SqlClause trace_where_clause(const TraceFilter& filter, const CallerScope& scope);

// ((p1) OR (p2) ...) over MAX(task_id) of a trace group, one per class in the given order
// (repetitions kept), for a HAVING clause after "GROUP BY trace_id". No values. `classes` must
// not be empty: callers add the condition only for a non-empty list.
std::string task_class_having(std::span<const TaskClass> classes);

// Instants as the SQLite trace columns hold them.
std::string record_instant_text(base::Instant instant);     // "...+00:00", 0/3/6/9 digits
std::string admission_instant_text(base::Instant instant);  // "....ffffffZ"

}  // namespace fenra::store::read_query
