#pragma once

// The statements of the SQLite trace reads: the count of distinct traces, the count of identity
// changes (distinct agent names beyond the first) and one page of trace summaries, newest first,
// with a keyset cursor. Each statement is its text and its values in bind order, the text
// numbering every value "?N"; the backend prepares, binds and steps it.

#include <cstdint>
#include <optional>

#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::read_query {

// "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events <WHERE>"; column n.
SqlClause count_traces_statement(const TraceFilter& filter, const CallerScope& scope);

// "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events <WHERE>": SQLite's
// two-argument MAX keeps n at zero or above.
SqlClause count_identity_changes_statement(const TraceFilter& filter, const CallerScope& scope);

// The checks of a page request, in this order, as ReadError: a limit outside 1..=10000
// (kInvalidArgument "limit must be in 1..=10000, got <n>"), then a cursor version other than
// exactly "v1" (kInvalidCursor "cursor version <v> not supported (expected v1)").
void check_trace_page_request(std::int64_t limit, const std::optional<TraceCursor>& cursor);

// The page statement, after check_trace_page_request: the summary columns grouped by trace_id,
// the cursor as "HAVING (MIN(ts), MIN(trace_id)) < (?a, ?b)" (a trace starts earlier, or at the
// same instant with a smaller id), "ORDER BY started_at DESC, trace_id DESC LIMIT ?c".
SqlClause list_trace_summaries_statement(const TraceFilter& filter, const CallerScope& scope,
                                         const std::optional<TraceCursor>& cursor,
                                         std::uint64_t limit);

}  // namespace fenra::store::read_query
