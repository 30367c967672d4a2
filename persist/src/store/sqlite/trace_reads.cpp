/*
 * Reads trace summaries from trace_events, as a page or by id, and returns them as JSON text. Both
 * public reads run their SQL inside run_reader_task, turn rows into TraceSummary values through
 * decode_trace_row, and encode the result once the task has returned. Failures of SQLite, of
 * decoding and of encoding are each rethrown as a ReadError whose label names the step.
 * Placeholder numbers must agree with the generated SQL: a page clause starts at 1, while the
 * by-id read keeps 1 for the trace id and starts its scope values at 2.
 */
#include "store/sqlite/trace_reads.hpp"

#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "store/read_query/read_error.hpp"
#include "store/read_query/trace_pages.hpp"
#include "store/sqlite/trace_rows.hpp"
#include "store/trace_summary_columns.hpp"

namespace fenra::persist::store::sqlite {

namespace {

using read_query::ReadError;
using read_query::TraceSummary;

// Each failed parse reads the clock anew, so two unreadable instants in one row can come out
// slightly different.
base::Instant instant_or_now(const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

// NULL stays absent; only text that is present but unreadable becomes the current time.
std::optional<base::Instant> optional_instant(const RowReader& reader, std::string_view name) {
  std::optional<std::string> text = reader.optional_text(name);
  if (!text) return std::nullopt;
  return instant_or_now(*text);
}

records::TraceLevel trace_level_of(const RowReader& reader) {
  const std::string text = reader.text("trace_level");
  if (std::optional<records::TraceLevel> level = records::parse_trace_level(text)) return *level;
  // Unlike an unreadable instant, an unknown level has no fallback and fails the row. The column
  // index goes into the error to locate the value.
  throw RowError::conversion_failure(
      reader.index_of("trace_level"), ColumnType::kText,
      ConversionCause(ConversionCause::Kind::kOther, "unknown trace_level: " + text));
}

// Joins label and cause with a colon, as in "get_trace_summary query: <message>".
ReadError labelled(std::string_view label, const std::exception& cause) {
  return ReadError::backend(std::string(label) + ": " + cause.what());
}

// Prepares `sql`, worded as `<operation> prepare: ...` on failure.
Statement prepare_labelled(Connection& connection, std::string_view sql,
                           std::string_view operation) {
  try {
    // The SQL is assembled per request from the scope and, for pages, the filter and cursor, so it
    // is prepared outside the statement cache.
    return connection.prepare_uncached(sql);
  } catch (const SqliteError& error) {
    throw labelled(std::string(operation) + " prepare", error);
  }
}

// Binds the values to consecutive placeholders in vector order: three values with first_index 2 go
// to ?2, ?3 and ?4. The order must therefore match the numbering in the clause's SQL.
void bind_values(Statement& statement, const std::vector<read_query::SqlValue>& values,
                 int first_index) {
  int index = first_index;
  for (const read_query::SqlValue& value : values) {
    // The generic lambda lets overload resolution choose the bind call for whichever type the
    // variant holds.
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    ++index;
  }
}

}  // namespace

TraceSummary decode_trace_row(const Statement& row) {
  const RowReader r(row);
  TraceSummary s;
  // Read before the other columns, so a row with an unknown level fails before anything else is
  // decoded.
  s.trace_level = trace_level_of(r);
  s.trace_id = r.text("trace_id");
  s.thought_id = r.text("thought_id");
  s.task_id = r.optional_text("task_id");
  s.agent_id_hash = r.text("agent_id_hash");
  s.agent_key_id = r.optional_text("agent_key_id");
  s.agent_name = r.optional_text("agent_name");
  s.agent_role = r.optional_text("agent_role");
  s.deployment_domain = r.optional_text("deployment_domain");
  s.deployment_type = r.optional_text("deployment_type");
  s.started_at = instant_or_now(r.text("started_at"));
  s.completed_at = instant_or_now(r.text("completed_at"));
  // The one instant here that may be absent; started_at and completed_at are read as required
  // text.
  s.admitted_at = optional_instant(r, "admitted_at");
  s.schema_version = r.text("schema_version");
  s.signature_verified = r.optional_flag("signature_verified");
  s.cognitive_state = r.optional_text("cognitive_state");
  s.thought_type = r.optional_text("thought_type");
  s.thought_depth = r.optional_int32("thought_depth");
  s.csdma_plausibility_score = r.optional_f64("csdma_plausibility_score");
  s.dsdma_domain_alignment = r.optional_f64("dsdma_domain_alignment");
  s.dsdma_domain = r.optional_text("dsdma_domain");
  s.idma_k_eff = r.optional_f64("idma_k_eff");
  s.idma_correlation_risk = r.optional_f64("idma_correlation_risk");
  s.idma_fragility_flag = r.optional_flag("idma_fragility_flag");
  s.idma_phase = r.optional_text("idma_phase");
  s.conscience_passed = r.optional_flag("conscience_passed");
  s.action_was_overridden = r.optional_flag("action_was_overridden");
  s.entropy_passed = r.optional_flag("entropy_passed");
  s.coherence_passed = r.optional_flag("coherence_passed");
  s.optimization_veto_passed = r.optional_flag("optimization_veto_passed");
  s.epistemic_humility_passed = r.optional_flag("epistemic_humility_passed");
  s.selected_action = r.optional_text("selected_action");
  s.action_success = r.optional_flag("action_success");
  s.llm_calls = r.optional_int32("llm_calls");
  s.tokens_total = r.optional_int32("tokens_total");
  s.cost_usd = r.optional_f64("cost_usd");
  return s;
}

read_query::TraceListPage trace_summary_page_query(Connection& connection,
                                                   const read_query::SqlClause& statement,
                                                   std::uint64_t limit) {
  Statement page = prepare_labelled(connection, statement.sql, "list_trace_summaries");
  read_query::TraceListPage result;
  try {
    bind_values(page, statement.values, 1);
    while (page.step()) {
      // Decoding has its own try so that its failures carry the "row" label rather than "query".
      // One undecodable row abandons the whole page; no partial result is returned.
      try {
        result.items.push_back(decode_trace_row(page));
      } catch (const RowError& error) {
        throw labelled("list_trace_summaries row", error);
      }
    }
  } catch (const SqliteError& error) {
    throw labelled("list_trace_summaries query", error);
  }
  // Needs the complete item list, so it follows the loop. With limit 50, exactly 50 items give a
  // cursor even if nothing lies beyond them, and the following page can then be empty.
  result.next_cursor = read_query::next_trace_cursor(result.items, limit);
  return result;
}

std::optional<TraceSummary> trace_summary_by_id(Connection& connection, std::string_view trace_id,
                                                const read_query::CallerScope& scope) {
  // The trace id is value 1, so the predicate's placeholders start at 2.
  const read_query::SqlClause predicate = read_query::scope_visibility_sql(
      scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, 1);
  // Grouping yields one row when the WHERE clause keeps at least one event row and no row when it
  // keeps none, which the step below relies on to report absence. The scope predicate filters
  // before grouping.
  const std::string sql = "SELECT " + sqlite_trace_summary_columns() +
                          " FROM trace_events WHERE trace_id = ?1 AND " + predicate.sql +
                          " GROUP BY trace_id";
  // Prepared outside the try because prepare_labelled already words its own failure.
  Statement statement = prepare_labelled(connection, sql, "get_trace_summary");
  try {
    statement.bind(1, trace_id);
    bind_values(statement, predicate.values, 2);
    // An unknown trace and one outside the caller's scope both end here, so the result does not
    // tell them apart.
    if (!statement.step()) return std::nullopt;
    return decode_trace_row(statement);
  } catch (const SqliteError& error) {
    throw labelled("get_trace_summary query", error);
  } catch (const RowError& error) {
    throw labelled("get_trace_summary query", error);
  }
}

std::string list_trace_summaries(SqliteBackend& backend, const read_query::TraceFilter& filter,
                                 const std::optional<read_query::TraceCursor>& cursor,
                                 std::uint64_t limit, const read_query::CallerScope& scope) {
  // Comes first, so a rejected limit or cursor builds no SQL and occupies no connection.
  read_query::check_trace_page_request(limit, cursor);
  const read_query::SqlClause statement =
      read_query::list_trace_summaries_statement(filter, scope, cursor, limit);
  // The lambda borrows the statement and limit by reference, which works because run_reader_task
  // hands back the finished page before this function goes on.
  const read_query::TraceListPage page = backend.run_reader_task(
      [&](Connection& reader) { return trace_summary_page_query(reader, statement, limit); });
  // Covers encoding alone; read failures have left the function by now with their own labels.
  try {
    return read_query::write_json(page);
  } catch (const base::Error& error) {
    throw labelled("TraceListPage encode", error);
  }
}

std::optional<std::string> get_trace_summary(SqliteBackend& backend, std::string_view trace_id,
                                             const read_query::CallerScope& scope) {
  const std::optional<TraceSummary> summary = backend.run_reader_task(
      [&](Connection& reader) { return trace_summary_by_id(reader, trace_id, scope); });
  // A missing summary is a normal outcome, returned as no value rather than as an error or a JSON
  // null.
  if (!summary) return std::nullopt;
  try {
    return read_query::write_json(*summary);
  } catch (const base::Error& error) {
    throw labelled("TraceSummary encode", error);
  }
}

}  // namespace fenra::persist::store::sqlite
