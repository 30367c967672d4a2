#pragma once

// The trace reads of the read API on SQLite: a newest-first page of trace summaries under a
// filter and a keyset cursor, the summary of one trace by id, and the full reconstruction of
// one trace. Every summary statement carries the caller's cohort-scope visibility predicate, so
// rows the caller may not see neither appear nor count towards a summary; the detail decides
// visibility once, by its summary, and then reads every event row and LLM call of the trace.
//
// A read holds one connection for its statements (a pooled reader, or the writer under its lock
// when the store has none), opens no transaction and writes nothing. Failures are ReadError:
// the page checks (read_invalid_argument, read_invalid_cursor) before anything runs, and
// read_backend "<label>: <SQLite's or the row decoder's message>" for a statement that fails.
//
// Threads: any caller thread; the backend serialises connection use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/trace_detail.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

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

// One trace_llm_calls row, read by name. parent_event_type outside its words reads as
// UNKNOWN; a status outside its six words fails as a conversion failure (index 0, text)
// "unknown llm_call status: {word}"; an attempt number outside 0..=4294967295 reads as 0; a ts
// that does not read as RFC 3339 reads as now. NULL in parent_event_type, status, the attempt
// numbers, ts, trace_id, thought_id, duration_ms, handler_name or service_name is a column type
// error. Throws RowError.
records::LlmCallRow decode_llm_call_row(const Statement& row);

// The detail of one trace on `connection`, three statements with no transaction around them:
// the one-trace summary under the caller's scope (none: the trace is unknown or invisible, and
// nothing else runs), then every event row of the trace and every LLM call, each by ascending
// ts (no event row left: none). The envelope is the first event row's. Labels:
// "get_trace_detail summary prepare", "get_trace_detail summary", "get_trace_detail components
// prepare", "... components query" (binding), "... components row" (a step or a row decode),
// and "get_trace_detail llm prepare", "... llm query", "... llm row" likewise.
std::optional<read_query::TraceDetail> trace_detail_query(Connection& connection,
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

// The JSON text of the detail of `trace_id`; none for an unknown or invisible trace.
// "TraceDetail encode: ..." (a plain base::Error) should the writer fail, as the page and the
// summary fail "TraceListPage encode: ..." and "TraceSummary encode: ...".
std::optional<std::string> get_trace_detail(SqliteBackend& backend, std::string_view trace_id,
                                            const read_query::CallerScope& scope);

// One page of the whole event table in event_id order, for a consumer that streams it: the
// events (with their event_id) whose event_id is above `after_event_id`, of `agent_id_hash`
// only when given, at most `limit` (bound as given: neither defaulted nor clamped here). The
// consumer passes the largest event_id it received as the next `after_event_id` and stops at an
// empty page; event_id only rises, so pages neither overlap nor skip a row. One statement on a
// reader (the writer under its lock when the store has none), no transaction, no caller scope.
// Throws StoreError::backend "prepare: {e}", "query_map: {e}" (binding or stepping) or "row map:
// {e}" (a row that does not decode; no partial page).
std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    SqliteBackend& backend, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash);

}  // namespace fenra::store::sqlite
