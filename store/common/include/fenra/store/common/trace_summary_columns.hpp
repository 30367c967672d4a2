#pragma once

// The trace-summary extraction manifest's summary fields and the select lists that fold the
// trace_events rows of one trace into one summary row, for SQLite and for PostgreSQL. The read
// operations that list or fetch trace summaries splice a select list into
// "SELECT {columns} FROM trace_events WHERE ... GROUP BY trace_id".
//
// Every text here is built from compile-time constants only; none carries outside input.

#include <span>
#include <string>
#include <string_view>

#include "fenra/records/trace_event.hpp"

namespace fenra::store {

// How the values of one field over a trace's events fold into one.
enum class SummaryAggregate {
  kAvgF64,   // mean of numbers
  kMaxText,  // greatest text
  kMaxInt,   // greatest integer
  kBoolAnd,  // all true
  kBoolOr,   // any true
};

// One field of the manifest's summary section: read from the payload member `member` of the
// events of type `event_type` at trace level `min_level` or above, and returned as `alias`.
struct SummaryField {
  records::ReasoningEventType event_type;
  std::string_view member;
  std::string_view alias;
  records::TraceLevel min_level;
  SummaryAggregate aggregate;
};

// The 17 summary fields, in manifest order. Static storage; never changes at run time.
std::span<const SummaryField> summary_contract_fields();
// The manifest's one task-page field, after the summary fields: the task description of the
// detailed THOUGHT_START events, as initial_observation.
const SummaryField& task_page_contract_field();

// Each field as "{MIN|MAX|AVG}(CASE WHEN event_type = '{type}'{level} THEN
// json_extract(payload, '$.{member}') END) AS {alias}", joined with ", ".
std::string render_summary_columns_sqlite(std::span<const SummaryField> fields);
// Each field as "{expression} FILTER (WHERE event_type = '{type}'{level}) AS {alias}", the
// expression casting the payload member for the aggregate, joined with ", ".
std::string render_summary_columns_postgres(std::span<const SummaryField> fields);

// The whole select lists: the identity, timing and verification columns, the manifest's summary
// columns, then the largest cost counters. Built on first use (thread-safe) and shared for the
// life of the process. A summary is signature-verified only when every event of its trace is.
const std::string& sqlite_trace_summary_columns();
const std::string& postgres_trace_summary_columns();

}  // namespace fenra::store
