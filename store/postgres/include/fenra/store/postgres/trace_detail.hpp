#pragma once

// The trace detail read of the read API on PostgreSQL, with the two trace-table row decoders it
// reads through. The summary of the trace is read first, under the caller's visibility
// condition, on a pooled connection of its own; when the caller may see it, every event row and
// every LLM call of the trace are read (ascending ts) on a second pooled connection, with no
// visibility condition and no transaction around them.
//
// Each call borrows its connections for its own run (given back on every path), writes
// nothing and keeps nothing. Threads: any number of calls at once, sharing only the pool.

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
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

// One fenralens.trace_events row (columns by name) and its event_id. Words match exactly.
// Throws StoreError::backend, the first failure in this order: "unknown event_type in
// trace_events row: {text}", "unknown trace_level: {text}", "unknown verification_source in
// trace_events row: {text}", "attempt_index {n} negative — schema CHECK should have rejected",
// then "decode column {name}: {error}" for a column that is missing, of another type or NULL
// where a value is required. A payload that is not a JSON object reads as empty.
std::pair<std::int64_t, records::TraceEventRow> decode_trace_event_row(const PgResult& result,
                                                                       int row);

// One fenralens.trace_llm_calls row (columns by name). Throws StoreError::backend, the first
// failure in this order: "unknown parent_event_type in trace_llm_calls: {text}", "unknown
// llm_call status: {text}", "parent_attempt_index {n} negative", "attempt_index {n} negative",
// then "decode column {name}: {error}".
records::LlmCallRow decode_trace_llm_call_row(const PgResult& result, int row);

// One page of the whole event table in event_id order, for a consumer outside the process that
// streams it: the events (with their event_id) whose event_id is above `after_event_id`, of
// `agent_id_hash` only when given, at most `limit` (passed to the statement as given: neither
// defaulted nor clamped here). The consumer passes the largest event_id it received as the next
// `after_event_id` and stops at an empty page. One statement on one connection (one pool
// attempt), no transaction, no caller scope. Throws StoreError::backend "pool: {e}",
// "fetch_trace_events_page: {e}", or the event row decoder's text for the first row that does not
// decode (no partial page).
std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    PgPool& pool, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash);

// The visible summary of one trace, on a connection of its own (one pool attempt): ReadError
// kBackend "pool: {e}", "get_trace_summary: {e}" for the query, or the summary decoder's texts.
std::optional<read_query::TraceSummary> get_trace_summary(PgPool& pool,
                                                          const read_query::CallerScope& scope,
                                                          std::string_view trace_id);

// The detail of one trace: none when its summary is not visible to the caller, or when no event
// row is left by the time they are read. Throws ReadError kBackend: the summary read's texts,
// then "pool: {e}", "get_trace_detail components: {e}", "decode column {name}: {e}" (an
// envelope column), "event row decode: {decoder text}", "get_trace_detail llm_calls: {e}", or an
// LLM call decoder's text as it is.
std::optional<read_query::TraceDetail> trace_detail_query(PgPool& pool,
                                                          const read_query::CallerScope& scope,
                                                          std::string_view trace_id);

// The JSON text of the detail; "TraceDetail encode: {e}" (a plain base::Error) should the
// writer fail.
std::optional<std::string> get_trace_detail(PgPool& pool, const read_query::CallerScope& scope,
                                            std::string_view trace_id);

}  // namespace fenra::store::postgres
