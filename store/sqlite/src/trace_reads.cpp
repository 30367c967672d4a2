/*
 * Serves stored traces from SQLite as JSON summaries, summary pages and full details, and pages
 * raw event rows by event id. The JSON entry points run their SQL in a reader task, decode rows by
 * column name into records, and encode the result once the task has returned. Single-trace reads
 * start with a summary query carrying the caller's scope predicate; a detail goes on to events and
 * LLM calls only if that query finds a row. Database and row failures become ReadError, or
 * StoreError for the event page, with a label telling which step failed.
 */
#include "fenra/store/sqlite/trace_reads.hpp"

#include <limits>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/read_query/trace_pages.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"

namespace fenra::store::sqlite {

namespace {

using read_query::ReadError;
using read_query::TraceSummary;

// Text that fails the strict RFC 3339 parse becomes the current clock time, so a bad timestamp
// does not cost the caller the whole row. The substitute is taken at read time and is not stored.
base::Instant instant_or_now(const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

// NULL stays none here; only text that is present but unreadable falls back to the clock.
std::optional<base::Instant> optional_instant(const RowReader& reader, std::string_view name) {
  std::optional<std::string> text = reader.optional_text(name);
  if (!text) return std::nullopt;
  return instant_or_now(*text);
}

// An unknown word fails the row, since no level could stand in for it without misreporting the
// trace. The column index is looked up by name, so the error points at the right column whatever
// the select order.
records::TraceLevel trace_level_of(const RowReader& reader) {
  const std::string text = reader.text("trace_level");
  if (std::optional<records::TraceLevel> level = records::parse_trace_level(text)) return *level;
  throw RowError::conversion_failure(
      reader.index_of("trace_level"), ColumnType::kText,
      ConversionCause(ConversionCause::Kind::kOther, "unknown trace_level: " + text));
}

// Takes any std::exception so that SqliteError and RowError are worded alike, as "<label>:
// <cause>".
ReadError labelled(std::string_view label, const std::exception& cause) {
  return ReadError::backend(std::string(label) + ": " + cause.what());
}

// The writer's failure is the caller's own, not the store's: a plain error "<type> encode: ...".
base::Error encode_error(std::string_view type, const base::Error& cause) {
  return base::Error(std::string(type) + " encode: " + cause.what());
}

// Prepares `sql`, worded as `<operation> prepare: ...` on failure.
Statement prepare_labelled(Connection& connection, std::string_view sql,
                           std::string_view operation) {
  try {
    // The text varies with scope, filter and cursor, so it goes through the uncached prepare.
    // Given the operation "list_trace_summaries", a failure here starts with "list_trace_summaries
    // prepare: ".
    return connection.prepare_uncached(sql);
  } catch (const SqliteError& error) {
    throw labelled(std::string(operation) + " prepare", error);
  }
}

void bind_values(Statement& statement, const std::vector<read_query::SqlValue>& values,
                 int first_index) {
  // The start index lets a clause's values follow parameters that are already bound: three values
  // with first_index 2 land on placeholders 2, 3 and 4. The visit picks the bind overload for the
  // type each value holds, so the order of the vector must match the numbering in the SQL.
  int index = first_index;
  for (const read_query::SqlValue& value : values) {
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    ++index;
  }
}

// A stored attempt number outside the unsigned 32-bit range fails its row, as the PostgreSQL
// reader refuses it: a mapped value would show another attempt than the one stored.
std::uint32_t attempt_number(const RowReader& r, std::string_view name) {
  const std::int64_t value = r.int64(name);
  // The comparison is made in 64 bits, before the cast, so nothing wraps: 4294967295 passes,
  // 4294967296 fails with "exceeds u32" and -1 fails with "negative".
  if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value);
  }
  throw RowError::conversion_failure(
      r.index_of(name), ColumnType::kInteger,
      ConversionCause(ConversionCause::Kind::kOther,
                      std::string(name) + " " + std::to_string(value) +
                          (value < 0 ? " negative" : " exceeds u32")));
}

std::optional<std::int64_t> optional_int64(const Statement& row, const RowReader& reader,
                                           std::string_view name) {
  // The NULL test comes before the plain int64 read, which keeps an absent value distinct from a
  // stored 0.
  if (row.column_is_null(reader.index_of(name))) return std::nullopt;
  return reader.int64(name);
}

// A real (or integer) column that must hold a value: NULL is the column's type error.
double required_f64(const Statement& row, const RowReader& reader, std::string_view name) {
  if (std::optional<double> value = reader.optional_f64(name)) return *value;
  throw RowError::invalid_column_type(reader.index_of(name), std::string(name),
                                      row.column_type(reader.index_of(name)));
}

// The columns of the trace's event rows and of its LLM calls, as the detail selects them.
constexpr const char* kDetailEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
    "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, "
    "cost_tokens, cost_usd, signature, signing_key_id, signature_verified, schema_version, "
    "pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, scrub_ner_ran, "
    "scrub_applied_trace_level, scrub_model_digest, admitted_at, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, (SELECT s.signature_ml_dsa_65 FROM "
    "trace_thought_signatures s WHERE s.thought_id = trace_events.thought_id AND "
    "trace_events.pqc_key_id IS NOT NULL) AS signature_ml_dsa_65, (SELECT "
    "k.pubkey_ml_dsa_65_base64 FROM federation_keys k WHERE k.key_id = trace_events.pqc_key_id) "
    "AS pubkey_ml_dsa_65, pqc_key_id";
// decode_llm_call_row looks these up by name, so their order is free, but a name it reads must
// stay in the list.
constexpr const char* kLlmCallColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
    "attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, "
    "cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text";

void bind_trace_id(Statement& statement, std::string_view trace_id, std::string_view label) {
  try {
    statement.bind(1, trace_id);
  } catch (const SqliteError& error) {
    throw labelled(label, error);
  }
}

// Steps `statement` to its end, handing each row to `take`; a failed step or row decode is
// worded with `label`.
template <typename Take>
void read_rows(Statement& statement, std::string_view label, Take take) {
  // SQLite reuses the row's memory on the next step, so `take` must copy what it wants to keep
  // before it returns. An error thrown by `take` gets the same label as a failing step.
  try {
    while (statement.step()) take(statement);
  } catch (const SqliteError& error) {
    throw labelled(label, error);
  } catch (const RowError& error) {
    throw labelled(label, error);
  }
}

// The one-trace summary statement, "SELECT <summary columns> FROM trace_events WHERE trace_id
// = ?1 AND <scope predicate> GROUP BY trace_id", worded "<operation> prepare: ..." and
// "<query_label>: ..." on failure.
std::optional<TraceSummary> summary_by_id(Connection& connection, std::string_view trace_id,
                                          const read_query::CallerScope& scope,
                                          std::string_view operation,
                                          std::string_view query_label) {
  // The trace id is value 1, so the predicate's placeholders start at 2.
  const read_query::SqlClause predicate = read_query::scope_visibility_sql(
      scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, 1);
  // The scope predicate sits in the WHERE, so rows outside the caller's scope are dropped before
  // the grouping and do not feed the summary. GROUP BY also matters when nothing matches: it
  // yields no row at all, where a bare aggregate would yield one row of NULLs.
  const std::string sql = "SELECT " + sqlite_trace_summary_columns() +
                          " FROM trace_events WHERE trace_id = ?1 AND " + predicate.sql +
                          " GROUP BY trace_id";
  Statement statement = prepare_labelled(connection, sql, operation);
  try {
    statement.bind(1, trace_id);
    // Starts at 2 to agree with the offset of 1 given to scope_visibility_sql; the two numbers
    // have to change together.
    bind_values(statement, predicate.values, 2);
    // One step is enough, because a single trace id forms at most one group. An id that does not
    // exist and one outside the scope both end here as none, so the caller cannot tell them apart.
    if (!statement.step()) return std::nullopt;
    return decode_trace_row(statement);
  } catch (const SqliteError& error) {
    throw labelled(query_label, error);
  } catch (const RowError& error) {
    throw labelled(query_label, error);
  }
}

}  // namespace

// Works for the page query and the one-trace query alike, because it depends only on the column
// names they select. A new summary field therefore needs its column in both statements as well as
// a line here.
TraceSummary decode_trace_row(const Statement& row) {
  const RowReader r(row);
  TraceSummary s;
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
  // Start and completion are plain instants in the summary, so unreadable text takes the clock's
  // time. The admission stamp below may be missing, and a NULL there stays none.
  s.started_at = instant_or_now(r.text("started_at"));
  s.completed_at = instant_or_now(r.text("completed_at"));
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
    // Unlike the one-trace query, the whole statement was built elsewhere with its own numbering,
    // so its values start at placeholder 1.
    bind_values(page, statement.values, 1);
    while (page.step()) {
      // Decoding has its own handler so that a malformed row reads "list_trace_summaries row" and
      // a failing step "list_trace_summaries query". One bad row fails the whole page; the items
      // gathered so far are dropped, not returned as a short page.
      try {
        result.items.push_back(decode_trace_row(page));
      } catch (const RowError& error) {
        throw labelled("list_trace_summaries row", error);
      }
    }
  } catch (const SqliteError& error) {
    throw labelled("list_trace_summaries query", error);
  }
  // Worked out after the loop, since the cursor depends on the complete list of items together
  // with the requested limit.
  result.next_cursor = read_query::next_trace_cursor(result.items, limit);
  return result;
}

std::optional<TraceSummary> trace_summary_by_id(Connection& connection, std::string_view trace_id,
                                                const read_query::CallerScope& scope) {
  // The first label becomes "get_trace_summary prepare" when preparing fails; the second is used
  // as it stands for binding, stepping and decoding.
  return summary_by_id(connection, trace_id, scope, "get_trace_summary", "get_trace_summary query");
}

records::LlmCallRow decode_llm_call_row(const Statement& row) {
  const RowReader r(row);
  records::LlmCallRow call;
  // A word outside the event types fails the row on both stores; reading it as UNKNOWN would
  // serve another value than the one stored.
  const std::string parent = r.text("parent_event_type");
  if (std::optional<records::ReasoningEventType> type = records::parse_reasoning_event_type(parent)) {
    call.parent_event_type = *type;
  } else {
    throw RowError::conversion_failure(
        r.index_of("parent_event_type"), ColumnType::kText,
        ConversionCause(ConversionCause::Kind::kOther,
                        "unknown parent_event_type in trace_llm_calls: " + parent));
  }
  const std::string status = r.text("status");
  // As with the parent type, an unknown status fails the row instead of being replaced by a
  // default.
  if (std::optional<records::LlmCallStatus> word = records::parse_llm_call_status(status)) {
    call.status = *word;
  } else {
    throw RowError::conversion_failure(
        0, ColumnType::kText,
        ConversionCause(ConversionCause::Kind::kOther, "unknown llm_call status: " + status));
  }
  call.parent_attempt_index = attempt_number(r, "parent_attempt_index");
  call.attempt_index = attempt_number(r, "attempt_index");
  call.ts = records::parse_timestamp_or_now(r.text("ts"));
  call.trace_id = r.text("trace_id");
  call.thought_id = r.text("thought_id");
  call.task_id = r.optional_text("task_id");
  // A call without a parent event id keeps none, while the duration on the next line is mandatory
  // and a NULL there fails the row.
  call.parent_event_id = optional_int64(row, r, "parent_event_id");
  call.duration_ms = required_f64(row, r, "duration_ms");
  call.handler_name = r.text("handler_name");
  call.service_name = r.text("service_name");
  call.model = r.optional_text("model");
  call.base_url = r.optional_text("base_url");
  call.response_model = r.optional_text("response_model");
  call.prompt_tokens = r.optional_int32("prompt_tokens");
  call.completion_tokens = r.optional_int32("completion_tokens");
  call.prompt_bytes = r.optional_int32("prompt_bytes");
  call.completion_bytes = r.optional_int32("completion_bytes");
  call.cost_usd = r.optional_f64("cost_usd");
  call.error_class = r.optional_text("error_class");
  call.attempt_count = r.optional_int32("attempt_count");
  call.retry_count = r.optional_int32("retry_count");
  call.prompt_hash = r.optional_text("prompt_hash");
  call.prompt = r.optional_text("prompt");
  call.response_text = r.optional_text("response_text");
  return call;
}

std::optional<read_query::TraceDetail> trace_detail_query(Connection& connection,
                                                          std::string_view trace_id,
                                                          const read_query::CallerScope& scope) {
  // Visibility is decided here, once, for the whole trace: the two reads below take every row
  // of the trace id.
  std::optional<TraceSummary> summary = summary_by_id(
      connection, trace_id, scope, "get_trace_detail summary", "get_trace_detail summary");
  // Returning here means that neither events nor LLM calls are queried for a trace the caller may
  // not see or that does not exist.
  if (!summary) return std::nullopt;

  std::vector<records::TraceEventRow> events;
  {
    Statement statement =
        prepare_labelled(connection,
                         std::string("SELECT ") + kDetailEventColumns +
                             " FROM trace_events WHERE trace_id = ?1 ORDER BY ts ASC",
                         "get_trace_detail components");
    bind_trace_id(statement, trace_id, "get_trace_detail components query");
    // The decoder returns the event id paired with the row; the detail keeps only the row, while
    // fetch_trace_events_page needs both.
    read_rows(statement, "get_trace_detail components row",
              [&](const Statement& row) { events.push_back(decode_trace_event_row(row).second); });
  }
  // The rows went away after the summary was read.
  if (events.empty()) return std::nullopt;

  // Unlike the events, this list may stay empty: a trace with no recorded LLM calls still gets its
  // detail.
  std::vector<records::LlmCallRow> calls;
  {
    Statement statement =
        prepare_labelled(connection,
                         std::string("SELECT ") + kLlmCallColumns +
                             " FROM trace_llm_calls WHERE trace_id = ?1 ORDER BY ts ASC",
                         "get_trace_detail llm");
    bind_trace_id(statement, trace_id, "get_trace_detail llm query");
    read_rows(statement, "get_trace_detail llm row",
              [&](const Statement& row) { calls.push_back(decode_llm_call_row(row)); });
  }
  // Summary and calls are moved because this is their last use; a later read of either in this
  // function would see a moved-from value.
  return read_query::assemble_trace_detail(std::move(*summary), events, std::move(calls));
}

std::string list_trace_summaries(SqliteBackend& backend, const read_query::TraceFilter& filter,
                                 const std::optional<read_query::TraceCursor>& cursor,
                                 std::uint64_t limit, const read_query::CallerScope& scope) {
  // Runs before the statement is built, so a request it rejects never occupies a reader
  // connection.
  read_query::check_trace_page_request(limit, cursor);
  const read_query::SqlClause statement =
      read_query::list_trace_summaries_statement(filter, scope, cursor, limit);
  const read_query::TraceListPage page = backend.run_reader_task(
      [&](Connection& reader) { return trace_summary_page_query(reader, statement, limit); });
  // The page is already decoded into its own records, so encoding happens after the reader task
  // has returned and does not hold the connection.
  try {
    return read_query::write_json(page);
  } catch (const base::Error& error) {
    throw encode_error("TraceListPage", error);
  }
}

std::optional<std::string> get_trace_summary(SqliteBackend& backend, std::string_view trace_id,
                                             const read_query::CallerScope& scope) {
  const std::optional<TraceSummary> summary = backend.run_reader_task(
      [&](Connection& reader) { return trace_summary_by_id(reader, trace_id, scope); });
  // None means no visible trace and is not an error; failures leave as exceptions.
  if (!summary) return std::nullopt;
  try {
    return read_query::write_json(*summary);
  } catch (const base::Error& error) {
    throw encode_error("TraceSummary", error);
  }
}

std::optional<std::string> get_trace_detail(SqliteBackend& backend, std::string_view trace_id,
                                            const read_query::CallerScope& scope) {
  // Summary, events and calls are read inside a single task, on the same reader connection.
  const std::optional<read_query::TraceDetail> detail = backend.run_reader_task(
      [&](Connection& reader) { return trace_detail_query(reader, trace_id, scope); });
  if (!detail) return std::nullopt;
  try {
    return read_query::write_json(*detail);
  } catch (const base::Error& error) {
    throw encode_error("TraceDetail", error);
  }
}

std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    SqliteBackend& backend, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  // Paging goes by event id and excludes the given one: if after_event_id 40 with limit 2 returns
  // events 41 and 43, the next call passes 43. Gaps in the ids do no harm. The limit's placeholder
  // is ?3 with an agent filter and ?2 without, which the bind sequence below has to follow.
  const std::string sql =
      std::string("SELECT ") + kDetailEventColumns +
      (agent_id_hash
           ? " FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id "
             "ASC LIMIT ?3"
           : " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2");
  const auto failed = [](std::string_view step, const std::exception& error) {
    return StoreError::backend(std::string(step) + ": " + error.what());
  };
  return backend.run_reader_task([&](Connection& connection) {
    // The immediately called lambda lets the statement be initialised in one go while a prepare
    // failure still gets its own "prepare" label.
    Statement statement = [&] {
      try {
        return connection.prepare_uncached(sql);
      } catch (const SqliteError& error) {
        throw failed("prepare", error);
      }
    }();
    std::vector<std::pair<std::int64_t, records::TraceEventRow>> page;
    try {
      // The running index mirrors the two SQL forms: id 1, hash 2, limit 3 with a filter; id 1,
      // limit 2 without. Pass a limit of zero or more, as SQLite reads a negative one as no limit.
      int index = 1;
      statement.bind(index++, after_event_id);
      if (agent_id_hash) statement.bind(index++, *agent_id_hash);
      statement.bind(index, limit);
      while (statement.step()) {
        // Either error type from decoding is worded "row map", which separates a bad row from a
        // failed bind or step, worded "query_map" below.
        try {
          page.push_back(decode_trace_event_row(statement));
        } catch (const SqliteError& error) {
          throw failed("row map", error);
        } catch (const RowError& error) {
          throw failed("row map", error);
        }
      }
    } catch (const SqliteError& error) {
      throw failed("query_map", error);
    }
    return page;
  });
}

}  // namespace fenra::store::sqlite
