/*
 * Reads traces back from PostgreSQL, either as pages of events across traces or as one trace's
 * summary or full detail. Rows are selected through fixed column lists, decoded by column name
 * into records, and for the detail assembled and written as JSON. The summary query applies the
 * caller's scope, and the detail must run it first, because its own queries filter by trace id
 * alone. Row decoding and paging report StoreError, while the detail turns decoding failures into
 * ReadError, as its pool and query helpers do.
 */
#include "fenra/store/postgres/trace_detail.hpp"

#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"
#include "fenra/store/postgres/trace_summary.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;

// The columns of the trace's event rows and of its LLM calls, as the detail selects them.
constexpr const char* kEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
    "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, "
    "cost_tokens, cost_usd, signature, signing_key_id, signature_verified, schema_version, "
    "pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, scrub_ner_ran, "
    "scrub_applied_trace_level, scrub_model_digest, admitted_at, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, (SELECT s.signature_ml_dsa_65 FROM "
    "fenralens.trace_thought_signatures s WHERE s.thought_id = e.thought_id AND e.pqc_key_id IS "
    "NOT NULL) AS signature_ml_dsa_65, (SELECT k.pubkey_ml_dsa_65_base64 FROM "
    "fenralens.federation_keys k WHERE k.key_id = e.pqc_key_id) AS pubkey_ml_dsa_65, pqc_key_id";
// The decoder looks columns up by name, so their order is free, but each column that
// decode_trace_llm_call_row asks for has to be listed here.
constexpr const char* kLlmCallColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
    "attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, "
    "cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text";

// A column read that fails as the store's column-decoding error.
template <typename T>
T column(const PgResult& result, int row, std::string_view name,
         T (PgResult::*reader)(int, Column) const) {
  // The reader is a pointer to a PgResult member, and T follows from it, so &PgResult::int32
  // yields a 32-bit integer without a cast at the call. The catch adds the column name to the
  // message, so a failure can be traced to its field.
  try {
    return (result.*reader)(row, name);
  } catch (const PgError& error) {
    throw StoreError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}

// The same read for the envelope columns of the detail, which fail as a read error.
template <typename T>
T envelope_column(const PgResult& result, int row, std::string_view name,
                  T (PgResult::*reader)(int, Column) const) {
  // Kept apart from column() because the detail reads these fields directly, outside the blocks
  // that translate StoreError.
  try {
    return (result.*reader)(row, name);
  } catch (const PgError& error) {
    throw ReadError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}

// A stored attempt number: negative is refused with `negative` (the value appended before it);
// above the unsigned 32-bit range is the column's own range error.
std::uint32_t attempt_number(const PgResult& result, int row, std::string_view name,
                             std::string_view negative) {
  // With the suffix " negative", a stored -3 in attempt_index gives the message "attempt_index -3
  // negative".
  const std::int32_t value = column(result, row, name, &PgResult::int32);
  if (value < 0) {
    throw StoreError::backend(std::string(name) + " " + std::to_string(value) +
                              std::string(negative));
  }
  // The value is now between 0 and 2147483647, so the cast cannot change it.
  return static_cast<std::uint32_t>(value);
}

// Runs one statement for the summary or detail reads. The label goes in front of the database's
// message and tells which of their queries failed, as in "get_trace_detail llm_calls: ...".
PgResult run(PgConnection& connection, std::string_view sql, std::span<const PgParam> params,
             std::string_view label) {
  try {
    return connection.exec(sql, params);
  } catch (const PgError& error) {
    throw ReadError::backend(std::string(label) + ": " + error.what());
  }
}

// Asks the pool once, with no retry here, and reports failure as a ReadError. The page read has
// its own version, since it must report a StoreError.
PgPool::Client one_attempt(PgPool& pool) {
  try {
    return pool.get();
  } catch (const PgError& error) {
    throw ReadError::backend(std::string("pool: ") + error.what());
  }
}

}  // namespace

// Decodes one row selected with kEventColumns. The three columns with a fixed vocabulary come
// first, and an unknown word in one of them refuses the whole row instead of falling back to a
// default. The event id is returned beside the record, because paging needs it as its cursor.
std::pair<std::int64_t, records::TraceEventRow> decode_trace_event_row(const PgResult& r, int row) {
  records::TraceEventRow out;
  const std::string_view event_type = column(r, row, "event_type", &PgResult::text_view);
  if (auto type = records::parse_reasoning_event_type(event_type)) {
    out.event_type = *type;
  } else {
    throw StoreError::backend("unknown event_type in trace_events row: " + std::string(event_type));
  }
  const std::string_view level = column(r, row, "trace_level", &PgResult::text_view);
  if (auto parsed = records::parse_trace_level(level)) {
    out.trace_level = *parsed;
  } else {
    throw StoreError::backend("unknown trace_level: " + std::string(level));
  }
  const std::string_view source = column(r, row, "verification_source", &PgResult::text_view);
  if (auto parsed = records::parse_verification_source(source)) {
    out.verification_source = *parsed;
  } else {
    throw StoreError::backend("unknown verification_source in trace_events row: " +
                              std::string(source));
  }
  out.attempt_index =
      attempt_number(r, row, "attempt_index", " negative \u2014 schema CHECK should have rejected");
  // Only a JSON object is taken over, key by key. An array, a string, a number or a JSON null
  // raises no error and leaves the record's payload as it was constructed.
  base::json::Value payload = column(r, row, "payload", &PgResult::json);
  if (payload.is_object()) {
    for (auto& [key, value] : payload.as_object()) out.payload.insert_or_assign(key, value);
  }
  const std::int64_t event_id = column(r, row, "event_id", &PgResult::int64);
  out.trace_id = column(r, row, "trace_id", &PgResult::text);
  out.thought_id = column(r, row, "thought_id", &PgResult::text);
  out.task_id = column(r, row, "task_id", &PgResult::opt_text);
  out.step_point = column(r, row, "step_point", &PgResult::opt_text);
  out.ts = column(r, row, "ts", &PgResult::instant);
  out.agent_name = column(r, row, "agent_name", &PgResult::opt_text);
  out.agent_id_hash = column(r, row, "agent_id_hash", &PgResult::text);
  out.cognitive_state = column(r, row, "cognitive_state", &PgResult::opt_text);
  out.cost_llm_calls = column(r, row, "cost_llm_calls", &PgResult::opt_int32);
  out.cost_tokens = column(r, row, "cost_tokens", &PgResult::opt_int32);
  out.cost_usd = column(r, row, "cost_usd", &PgResult::opt_float64);
  out.signature = column(r, row, "signature", &PgResult::text);
  out.signing_key_id = column(r, row, "signing_key_id", &PgResult::text);
  out.signature_verified = column(r, row, "signature_verified", &PgResult::boolean);
  out.schema_version = column(r, row, "schema_version", &PgResult::text);
  out.pii_scrubbed = column(r, row, "pii_scrubbed", &PgResult::boolean);
  out.original_content_hash = column(r, row, "original_content_hash", &PgResult::opt_text);
  out.scrub_signature = column(r, row, "scrub_signature", &PgResult::opt_text);
  out.scrub_key_id = column(r, row, "scrub_key_id", &PgResult::opt_text);
  out.scrub_timestamp = column(r, row, "scrub_timestamp", &PgResult::opt_instant);
  out.admitted_at = column(r, row, "admitted_at", &PgResult::opt_instant);
  out.scrub_ner_ran = column(r, row, "scrub_ner_ran", &PgResult::opt_boolean);
  out.scrub_applied_trace_level = column(r, row, "scrub_applied_trace_level", &PgResult::opt_text);
  out.scrub_model_digest = column(r, row, "scrub_model_digest", &PgResult::opt_text);
  out.agent_role = column(r, row, "agent_role", &PgResult::opt_text);
  out.agent_template = column(r, row, "agent_template", &PgResult::opt_text);
  out.deployment_domain = column(r, row, "deployment_domain", &PgResult::opt_text);
  out.deployment_type = column(r, row, "deployment_type", &PgResult::opt_text);
  out.deployment_region = column(r, row, "deployment_region", &PgResult::opt_text);
  out.deployment_trust_mode = column(r, row, "deployment_trust_mode", &PgResult::opt_text);
  out.cohort_scope = column(r, row, "cohort_scope", &PgResult::text);
  out.cohort_target_id = column(r, row, "cohort_target_id", &PgResult::opt_text);
  // The signature and public key come from subqueries in kEventColumns, not from the event row.
  // Where pqc_key_id is NULL both are NULL: the first subquery requires it to be set, and the
  // second compares it with a key id, which never matches NULL.
  out.signature_ml_dsa_65 = column(r, row, "signature_ml_dsa_65", &PgResult::opt_text);
  out.pubkey_ml_dsa_65 = column(r, row, "pubkey_ml_dsa_65", &PgResult::opt_text);
  out.pqc_key_id = column(r, row, "pqc_key_id", &PgResult::opt_text);
  return {event_id, std::move(out)};
}

// Decodes one row selected with kLlmCallColumns. As with events, an unknown word is an error. The
// parent's type is parsed with the same vocabulary as an event's own type.
records::LlmCallRow decode_trace_llm_call_row(const PgResult& r, int row) {
  records::LlmCallRow out;
  const std::string_view parent = column(r, row, "parent_event_type", &PgResult::text_view);
  if (auto type = records::parse_reasoning_event_type(parent)) {
    out.parent_event_type = *type;
  } else {
    throw StoreError::backend("unknown parent_event_type in trace_llm_calls: " +
                              std::string(parent));
  }
  const std::string_view status = column(r, row, "status", &PgResult::text_view);
  if (auto word = records::parse_llm_call_status(status)) {
    out.status = *word;
  } else {
    throw StoreError::backend("unknown llm_call status: " + std::string(status));
  }
  // The parent's attempt and the call's own attempt are separate numbers, each checked for being
  // negative.
  out.parent_attempt_index = attempt_number(r, row, "parent_attempt_index", " negative");
  out.attempt_index = attempt_number(r, row, "attempt_index", " negative");
  out.trace_id = column(r, row, "trace_id", &PgResult::text);
  out.thought_id = column(r, row, "thought_id", &PgResult::text);
  out.task_id = column(r, row, "task_id", &PgResult::opt_text);
  out.parent_event_id = column(r, row, "parent_event_id", &PgResult::opt_int64);
  out.ts = column(r, row, "ts", &PgResult::instant);
  out.duration_ms = column(r, row, "duration_ms", &PgResult::float64);
  out.handler_name = column(r, row, "handler_name", &PgResult::text);
  out.service_name = column(r, row, "service_name", &PgResult::text);
  out.model = column(r, row, "model", &PgResult::opt_text);
  out.base_url = column(r, row, "base_url", &PgResult::opt_text);
  out.response_model = column(r, row, "response_model", &PgResult::opt_text);
  out.prompt_tokens = column(r, row, "prompt_tokens", &PgResult::opt_int32);
  out.completion_tokens = column(r, row, "completion_tokens", &PgResult::opt_int32);
  out.prompt_bytes = column(r, row, "prompt_bytes", &PgResult::opt_int32);
  out.completion_bytes = column(r, row, "completion_bytes", &PgResult::opt_int32);
  out.cost_usd = column(r, row, "cost_usd", &PgResult::opt_float64);
  out.error_class = column(r, row, "error_class", &PgResult::opt_text);
  out.attempt_count = column(r, row, "attempt_count", &PgResult::opt_int32);
  out.retry_count = column(r, row, "retry_count", &PgResult::opt_int32);
  out.prompt_hash = column(r, row, "prompt_hash", &PgResult::opt_text);
  out.prompt = column(r, row, "prompt", &PgResult::opt_text);
  out.response_text = column(r, row, "response_text", &PgResult::opt_text);
  return out;
}

// Reads the next page in ascending event id, starting strictly after the given one. With ids 5, 9
// and 12 and a limit of 2, a call after 0 returns 5 and 9, and a call after 9 returns 12. Rows
// already passed are not read again, which an offset could not promise while rows are being added
// or removed. A negative limit is refused by PostgreSQL and surfaces as a StoreError.
std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    PgPool& pool, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  // The lambda keeps the try around the pool call alone, while the client itself lives until the
  // function returns.
  PgPool::Client client = [&] {
    try {
      return pool.get();
    } catch (const PgError& error) {
      throw StoreError::backend(std::string("pool: ") + error.what());
    }
  }();
  // Parameters must be added in the order of their placeholders. The cursor is $1 and the hash, if
  // given, is $2.
  std::vector<PgParam> params{PgParam(after_event_id)};
  std::string where = "event_id > $1";
  if (agent_id_hash) {
    params.emplace_back(*agent_id_hash);
    where += " AND agent_id_hash = $2";
  }
  // Added last, so its placeholder number equals the size of the list: LIMIT $2 without the agent
  // filter and LIMIT $3 with it.
  params.emplace_back(limit);
  // The alias e is required, because the subqueries in kEventColumns refer to e.thought_id and
  // e.pqc_key_id.
  const std::string sql = std::string("SELECT ") + kEventColumns +
                          " FROM fenralens.trace_events e WHERE " + where +
                          " ORDER BY event_id ASC LIMIT $" + std::to_string(params.size());
  const PgResult rows = [&] {
    try {
      return client->exec(sql, params);
    } catch (const PgError& error) {
      throw StoreError::backend(std::string("fetch_trace_events_page: ") + error.what());
    }
  }();
  std::vector<std::pair<std::int64_t, records::TraceEventRow>> page;
  page.reserve(static_cast<std::size_t>(rows.rows()));
  // One row that cannot be decoded fails the whole page; it is not skipped, so the caller never
  // moves its cursor past an event it did not receive.
  for (int row = 0; row < rows.rows(); ++row) page.push_back(decode_trace_event_row(rows, row));
  return page;
}

// Folds the trace's visible event rows into one summary row. The scope predicate is in the WHERE
// clause, so rows the caller may not see are dropped before grouping and cannot affect the result.
// A trace with no visible row gives nullopt, just like an unknown id.
std::optional<read_query::TraceSummary> get_trace_summary(PgPool& pool,
                                                          const read_query::CallerScope& scope,
                                                          std::string_view trace_id) {
  PgPool::Client client = one_attempt(pool);
  // The trace id is $1, so the predicate's placeholders start at $2.
  PgPredicate visible =
      scope_filter_params(scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, 1);
  // The trace id must come first and the predicate's values after it in their own order. If the
  // predicate has two values, they become $2 and $3.
  std::vector<PgParam> params{PgParam(trace_id)};
  for (PgParam& param : visible.params) params.push_back(std::move(param));
  const std::string sql = "SELECT " + postgres_trace_summary_columns() +
                          " FROM fenralens.trace_events WHERE trace_id = $1 AND " + visible.sql +
                          " GROUP BY trace_id";
  const PgResult result = run(*client, sql, params, "get_trace_summary");
  // Thanks to GROUP BY, no matching row means no group and an empty result. An aggregate query
  // without it would return a row even then.
  if (result.rows() == 0) return std::nullopt;
  return decode_trace_row(result, 0);
}

// Builds the detail from three queries: summary, events, LLM calls. They are separate statements
// with no transaction opened around them here, so rows may change between them.
std::optional<read_query::TraceDetail> trace_detail_query(PgPool& pool,
                                                          const read_query::CallerScope& scope,
                                                          std::string_view trace_id) {
  // Visibility is decided here, once, for the whole trace; the summary's connection goes back
  // to the pool before the detail takes its own.
  std::optional<read_query::TraceSummary> summary = get_trace_summary(pool, scope, trace_id);
  // This return must stay ahead of the queries below. They do not look at the scope, so passing
  // this point is what entitles the caller to the rows.
  if (!summary) return std::nullopt;

  PgPool::Client client = one_attempt(pool);
  // Both queries below use the trace id as their only parameter, so they share this array.
  const PgParam id[] = {PgParam(trace_id)};
  // Earliest event first, which also decides the row the envelope is read from. Events with an
  // equal ts come in no fixed order.
  const PgResult events =
      run(*client,
          std::string("SELECT ") + kEventColumns +
              " FROM fenralens.trace_events e WHERE trace_id = $1 ORDER BY ts ASC",
          id, "get_trace_detail components");
  // The rows went away after the summary was read.
  if (events.rows() == 0) return std::nullopt;

  // The envelope describes the whole trace but is filled from row 0, the earliest event. Later
  // rows are not compared with it, so its signature, scrub fields and pii_scrubbed flag are those
  // of that one event. The check for an empty result above is what makes row 0 valid.
  records::TraceDetailEnvelope envelope;
  envelope.signature = envelope_column(events, 0, "signature", &PgResult::text);
  envelope.signature_key_id = envelope_column(events, 0, "signing_key_id", &PgResult::text);
  envelope.original_content_hash =
      envelope_column(events, 0, "original_content_hash", &PgResult::opt_text);
  envelope.scrub_signature = envelope_column(events, 0, "scrub_signature", &PgResult::opt_text);
  envelope.scrub_key_id = envelope_column(events, 0, "scrub_key_id", &PgResult::opt_text);
  envelope.scrub_timestamp = envelope_column(events, 0, "scrub_timestamp", &PgResult::opt_instant);
  envelope.pii_scrubbed = envelope_column(events, 0, "pii_scrubbed", &PgResult::boolean);

  std::vector<records::TraceDetailComponent> components;
  components.reserve(static_cast<std::size_t>(events.rows()));
  for (int row = 0; row < events.rows(); ++row) {
    // The decoder is shared with paging and throws StoreError, so the error is translated here for
    // readers of the detail. An unknown level "x" arrives as "event row decode: unknown
    // trace_level: x".
    try {
      // The whole row is decoded although only five fields are kept, so a bad value in a column
      // the detail does not show still fails the read.
      records::TraceEventRow event = decode_trace_event_row(events, row).second;
      components.push_back({std::move(event.step_point), event.event_type, event.attempt_index,
                            event.ts, std::move(event.payload)});
    } catch (const StoreError& error) {
      throw ReadError::backend("event row decode: " + error.detail());
    }
  }

  // Unlike the events, an empty result here is normal and leaves the list of calls empty.
  const PgResult calls =
      run(*client,
          std::string("SELECT ") + kLlmCallColumns +
              " FROM fenralens.trace_llm_calls WHERE trace_id = $1 ORDER BY ts ASC",
          id, "get_trace_detail llm_calls");
  std::vector<records::LlmCallRow> llm_calls;
  llm_calls.reserve(static_cast<std::size_t>(calls.rows()));
  for (int row = 0; row < calls.rows(); ++row) {
    try {
      llm_calls.push_back(decode_trace_llm_call_row(calls, row));
    } catch (const StoreError& error) {
      // Translated like the event errors but without a prefix, since the decoder's own message
      // goes out as it is.
      throw ReadError::backend(error.detail());
    }
  }
  // The parts are moved, as nothing reads them afterwards.
  return read_query::TraceDetail{std::move(*summary), std::move(components), std::move(llm_calls),
                                 std::move(envelope)};
}

// Adds JSON encoding to trace_detail_query and passes on its nullopt, which covers an unknown
// trace, a hidden one, and one whose events vanished between the queries.
std::optional<std::string> get_trace_detail(PgPool& pool, const read_query::CallerScope& scope,
                                            std::string_view trace_id) {
  const std::optional<read_query::TraceDetail> detail = trace_detail_query(pool, scope, trace_id);
  if (!detail) return std::nullopt;
  // The query stays outside this block, so its ReadError reaches the caller with its type intact,
  // and the "TraceDetail encode" prefix marks encoding failures only.
  try {
    return read_query::write_json(*detail);
  } catch (const base::Error& error) {
    throw base::Error(std::string("TraceDetail encode: ") + error.what());
  }
}

}  // namespace fenra::store::postgres
