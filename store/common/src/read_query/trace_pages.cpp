/*
 * Builds the statements that count traces, count identity changes and list one page of trace
 * summaries. All three start from trace_where_clause, so the same filter and caller scope select
 * the same events in each. The listing then appends cursor and limit values behind those of the
 * WHERE clause. It doesn't check either, so check_trace_page_request belongs before it.
 */
#include "fenra/store/common/read_query/trace_pages.hpp"

#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"

namespace fenra::store::read_query {

namespace {

SqlClause over_trace_events(std::string head, const TraceFilter& filter, const CallerScope& scope) {
  SqlClause where = trace_where_clause(filter, scope);
  return {std::move(head) + " FROM trace_events " + where.sql, std::move(where.values)};
}

}  // namespace

SqlClause count_traces_statement(const TraceFilter& filter, const CallerScope& scope) {
  return over_trace_events("SELECT COUNT(DISTINCT trace_id) AS n", filter, scope);
}

SqlClause count_identity_changes_statement(const TraceFilter& filter, const CallerScope& scope) {
  // MAX with two arguments is SQLite's scalar form, not the aggregate. Three distinct names give 2
  // changes; no names give 0 rather than -1, and null names are not counted.
  return over_trace_events("SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n", filter, scope);
}

void check_trace_page_request(std::int64_t limit, const std::optional<TraceCursor>& cursor) {
  if (limit < 1 || limit > 10000) {
    throw ReadError::invalid_argument("limit must be in 1..=10000, got " + std::to_string(limit));
  }
  if (cursor && cursor->version != kCursorVersion) {
    throw ReadError::invalid_cursor("cursor version " + cursor->version +
                                    " not supported (expected v1)");
  }
}

// If the WHERE clause used ?1 to ?3, the cursor takes ?4 and ?5 and the limit ?6; without a cursor
// the limit is ?4.
SqlClause list_trace_summaries_statement(const TraceFilter& filter, const CallerScope& scope,
                                         const std::optional<TraceCursor>& cursor,
                                         std::uint64_t limit) {
  SqlClause out = trace_where_clause(filter, scope);
  std::string having;
  if (cursor) {
    out.values.emplace_back(record_instant_text(cursor->last_started_at));
    const std::size_t a = out.values.size();
    out.values.emplace_back(cursor->last_trace_id);
    // Resumes strictly below the last row shown, with trace_id breaking ties between equal start
    // times as in the ORDER BY. MIN(trace_id) is just the group's own id.
    having = "HAVING (MIN(ts), MIN(trace_id)) < (?" + std::to_string(a) + ", ?" +
             std::to_string(a + 1) + ") ";
  }
  out.values.emplace_back(static_cast<std::int64_t>(limit));
  out.sql = "SELECT " + sqlite_trace_summary_columns() + " FROM trace_events " + out.sql +
            " GROUP BY trace_id " + having + "ORDER BY started_at DESC, trace_id DESC LIMIT ?" +
            std::to_string(out.values.size());
  return out;
}

}  // namespace fenra::store::read_query
