#pragma once

// The trace summary reads of the read API on SQLite: a newest-first page of trace summaries
// under a filter and a keyset cursor, and the summary of one trace by id. Every statement
// carries the caller's cohort-scope visibility predicate, so rows the caller may not see
// neither appear nor count towards a summary.
//
// A read holds one connection for its statement (a pooled reader, or the writer under its lock
// when the store has none), opens no transaction and writes nothing. Failures are ReadError:
// the page checks (read_invalid_argument, read_invalid_cursor) before anything runs, and
// read_backend "<label>: <SQLite's or the row decoder's message>" for a statement that fails.
//
// Threads: any caller thread; the backend serialises connection use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/read_query/caller_scope.hpp"
#include "store/read_query/pages.hpp"
#include "store/read_query/trace_filter.hpp"
#include "store/sqlite/db.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store::sqlite {

// One summary from a row of a statement that selected the trace summary columns, read by
// name. trace_level must be one of its three words ("unknown trace_level: {word}", a
// conversion failure); an instant text that does not read as RFC 3339 reads as now. Throws
// RowError.
read_query::TraceSummary decode_trace_row(const Statement& row);

// Runs a built page statement (read_query::list_trace_summaries_statement) on `connection` and
// folds its rows into the page; next_cursor is present exactly when the page holds `limit`
// items. Labels: "list_trace_summaries prepare", "... query", "... row".
read_query::TraceListPage trace_summary_page_query(Connection& connection,
                                                   const read_query::SqlClause& statement,
                                                   std::uint64_t limit);

// The one-trace summary statement: "SELECT <summary columns> FROM trace_events WHERE trace_id
// = ?1 AND <scope predicate> GROUP BY trace_id", the predicate numbered from 2. None when no
// row of that trace is visible. Labels: "get_trace_summary prepare", "get_trace_summary query"
// (binding, stepping and decoding).
std::optional<read_query::TraceSummary> trace_summary_by_id(Connection& connection,
                                                            std::string_view trace_id,
                                                            const read_query::CallerScope& scope);

// The page of summaries matching `filter` that the caller may see, after the cursor, as JSON
// text of a TraceListPage. The limit (1..=10000) is checked first, then the cursor's version.
std::string list_trace_summaries(SqliteBackend& backend, const read_query::TraceFilter& filter,
                                 const std::optional<read_query::TraceCursor>& cursor,
                                 std::uint64_t limit, const read_query::CallerScope& scope);

// The JSON text of the visible summary of `trace_id`; none for an unknown or invisible trace.
std::optional<std::string> get_trace_summary(SqliteBackend& backend, std::string_view trace_id,
                                             const read_query::CallerScope& scope);

}  // namespace fenra::persist::store::sqlite
