// The analytics statements on PostgreSQL (analytics_backends.hpp): one pooled client per read
// (one attempt, "pool: {}" on failure), "$n" parameters for every caller value, the caller's
// visibility predicate from scope_filter_params numbered after the read's own parameters.

#include <string>
#include <vector>

#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace/analytics_over.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_analytics.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "fenra/store/trace_analytics.hpp"

namespace fenra::store::postgres {

using namespace store::trace;

namespace {

using store::postgres::PgParam;
using store::postgres::PgPool;
using store::postgres::PgResult;
using store::read_query::ReadError;

// True for a group when at least one conscience result in it was overridden. BOOL_OR ignores NULL,
// so a result without the flag does not decide anything; a group with nothing but NULL yields
// NULL, which HAVING and CASE WHEN treat as not overridden. It needs columns named event_type and
// payload in scope.
constexpr std::string_view kOverridden =
    "BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
    "(payload->>'action_was_overridden')::bool) )";

// A statement in the making: its conditions and their parameters.
class Query {
 public:
  // Returns the placeholder for the value just stored, so text and parameters cannot drift apart:
  // the third value bound comes back as "$3". The same placeholder may be used several times in a
  // statement without binding the value again.
  std::string bind(PgParam param) {
    params_.push_back(std::move(param));
    return "$" + std::to_string(params_.size());
  }
  // Conditions are later joined by a bare AND, so one with an OR at its top level must carry its
  // own parentheses.
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }
  // The current parameter count is passed as the offset for the predicate's own numbering: after
  // three bound values, its first placeholder is $4. Its parameters must then be appended at once
  // and in order, before anything else is bound.
  void visible_to(const CallerScope& scope) {
    store::postgres::PgPredicate predicate = store::postgres::scope_filter_params(
        scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, params_.size());
    for (PgParam& p : predicate.params) params_.push_back(std::move(p));
    conditions_.push_back(std::move(predicate.sql));
  }
  // Gives an empty string when there are no conditions. Callers that append " AND ..." to the
  // result depend on visible_to having added at least one.
  std::string where_clause() const {
    std::string out;
    for (const std::string& c : conditions_) out += (out.empty() ? "WHERE " : " AND ") + c;
    return out;
  }
  // Must be passed whole with any text built from this Query, since the placeholders are positions
  // in this list.
  const std::vector<PgParam>& params() const { return params_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<PgParam> params_;
};

// The filter's conditions in their fixed order, then the caller's predicate.
Query trace_where(const TraceFilter& filter, const CallerScope& scope) {
  Query q;
  // An absent filter value adds neither a condition nor a parameter. With only agent_name set, it
  // takes $1 and the visibility predicate starts at $2. The column name is pasted into the text
  // and so must be a literal from this method; the value is bound.
  const auto eq = [&](std::string_view column, const std::optional<std::string>& value) {
    if (value) q.where(std::string(column) + " = " + q.bind(*value));
  };
  // Both windows are half-open, but they test different columns: ts here, admitted_at below. When
  // both are set, an event has to satisfy both.
  if (filter.time_window) {
    q.where("ts >= " + q.bind(filter.time_window->since));
    q.where("ts < " + q.bind(filter.time_window->until));
  }
  if (filter.admitted_window) {
    q.where("admitted_at >= " + q.bind(filter.admitted_window->since));
    q.where("admitted_at < " + q.bind(filter.admitted_window->until));
  }
  eq("agent_id_hash", filter.agent_id_hash);
  eq("agent_name", filter.agent_name);
  eq("deployment_domain", filter.deployment_domain);
  eq("deployment_type", filter.deployment_type);
  if (filter.trace_level) {
    q.where("trace_level = " + q.bind(std::string(records::word(*filter.trace_level))));
  }
  if (filter.signature_verified) {
    q.where("signature_verified = " + q.bind(*filter.signature_verified));
  }
  eq("schema_version", filter.schema_version);
  eq("cognitive_state", filter.cognitive_state);
  // Added whatever the filter holds, so the clause from this method is never empty and even a
  // blank TraceFilter is limited to what the caller may see.
  q.visible_to(scope);
  return q;
}

// Translates any std::exception from the pool into the ReadError that these reads report. The
// client returned has to stay in scope while statements run on it.
PgPool::Client client(PostgresBackend& backend) {
  try {
    return backend.pool().get();
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("pool: ") + error.what());
  }
}

// Wraps execution only. Reading values out of the result happens later, and its failures are
// worded by column, so the prefix of a message tells which of the two stages failed.
PgResult run(PgPool::Client& connection, std::string_view label, const std::string& sql,
             const std::vector<PgParam>& params) {
  try {
    return connection->exec(sql, params);
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string(label) + ": " + error.what());
  }
}

// Reads one column, worded "decode column {name}: {cause}" on failure.
template <typename Read>
auto column(std::string_view name, Read&& read) {
  // The return type is plain auto, so the value is returned by copy or move and no reference into
  // the PgResult leaves the lambda.
  try {
    return read();
  } catch (const std::exception& error) {
    throw ReadError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}
std::int64_t int64_at(const PgResult& r, int row, std::string_view name) {
  return column(name, [&] { return r.int64(row, name); });
}
std::string text_at(const PgResult& r, int row, std::string_view name) {
  return column(name, [&] { return r.text(row, name); });
}
std::optional<std::string> opt_text_at(const PgResult& r, int row, std::string_view name) {
  return column(name, [&] { return r.opt_text(row, name); });
}

// For statements that always yield one row. It reads row 0 without checking, so an aggregate with
// a GROUP BY at its outer level does not fit here.
std::int64_t one_count(PostgresBackend& backend, std::string_view label, const std::string& sql,
                       const Query& q, std::string_view name) {
  PgPool::Client connection = client(backend);
  const PgResult r = run(connection, label, sql, q.params());
  return int64_at(r, 0, name);
}

// ($1 domain, $2 since, $3 until) and the predicate after them.
Query domain_window(const CallerScope& scope, const std::string& domain, const TimeWindow& window) {
  // The first three binds fix the numbering that the callers write into their SQL by hand. They
  // add no conditions, so the visibility predicate, numbered from $4, is the only condition held.
  // Changing the order here means changing $1 to $3 in each statement that uses it.
  Query q;
  q.bind(domain);
  q.bind(window.since);
  q.bind(window.until);
  q.visible_to(scope);
  return q;
}

// The predicate is the last condition a Query holds: its text alone.
std::string predicate_of(const Query& q) {
  // Cuts off the leading "WHERE " and returns the rest. This is the predicate alone only for a
  // Query built with bind and visible_to; one from trace_where would also give back the filter's
  // conditions. At least one condition must be present, as substr throws on a start past the end.
  const std::string clause = q.where_clause();
  return clause.substr(std::string_view("WHERE ").size());
}

}  // namespace

std::int64_t analytics_trace_count(PostgresBackend& backend, const CallerScope& scope,
                                   const TraceFilter& filter, TraceCount which) {
  const Query q = trace_where(filter, scope);
  const std::string where = q.where_clause();
  switch (which) {
    case TraceCount::kTraces:
      // Events are stored one per row, so traces are counted by distinct id: a trace with twelve
      // matching events counts once.
      return one_count(
          backend, "count_traces",
          "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM fenralens.trace_events " + where, q,
          "n");
    case TraceCount::kOverrides:
      // The inner query keeps one row for each trace with an overridden result, and the outer one
      // counts those rows. Only events that pass the filter are looked at, so an override outside
      // the time window does not mark its trace.
      return one_count(backend, "count_overrides",
                       "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM "
                       "fenralens.trace_events " +
                           where + " GROUP BY trace_id HAVING " + std::string(kOverridden) +
                           " ) sub",
                       q, "n");
    case TraceCount::kIdentityChanges:
      break;
  }
  // Derived from the number of distinct names, not from the order in which they occur: names A, B,
  // A give two distinct names and one change. GREATEST keeps an empty result at 0 instead of -1,
  // and NULL names are not counted.
  return one_count(backend, "count_identity_changes",
                   "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM "
                   "fenralens.trace_events " +
                       where,
                   q, "n");
}

// The three totals come from one pass with FILTER, so they describe the same set of events. The
// gap count is a second statement on the same connection, outside a common transaction, and may
// see events that arrived in between.
AuditChainAggregate analytics_audit_chain(PostgresBackend& backend, const CallerScope& scope,
                                          const TraceFilter& filter) {
  const Query q = trace_where(filter, scope);
  const std::string where = q.where_clause();
  PgPool::Client connection = client(backend);
  const PgResult totals = run(
      connection, "aggregate_audit_chain totals",
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, "
      "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, "
      "COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL)::bigint AS audit_hashed FROM "
      "fenralens.trace_events " +
          where,
      q.params());
  AuditChainAggregate out{int64_at(totals, 0, "audit_total"), int64_at(totals, 0, "audit_signed"),
                          int64_at(totals, 0, "audit_hashed"), 0};
  // Sequence numbers are compared only within one agent. Without an agent hash the numbers of
  // several agents would be mixed in a single order and the differences would mean nothing, so
  // gap_count stays 0.
  if (filter.agent_id_hash) {
    // LAG puts the previous number beside each one, and a step of more than one is a gap. Numbers
    // 1, 2, 5, 6, 9 give 2, for the steps 2 to 5 and 6 to 9: breaks are counted, not missing
    // entries. Repeated numbers are no gap. The shared clause can be extended with AND because
    // trace_where never leaves it empty.
    const PgResult gaps = run(
        connection, "aggregate_audit_chain gaps",
        "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
        "w AS prev_seq FROM fenralens.trace_events " +
            where +
            " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) "
            ") SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND "
            "seq > prev_seq + 1",
        q.params());
    out.gap_count = int64_at(gaps, 0, "gap_count");
  }
  return out;
}

std::vector<AgentValue> analytics_agent_values(PostgresBackend& backend, const CallerScope& scope,
                                               const std::string& domain, const TimeWindow& window,
                                               DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  // The key and the event type come from metric_source, selected by the enum, and are pasted in as
  // SQL literals. Values given as strings by the caller, such as the domain, are bound instead.
  const std::string value = "(payload->>'" + std::string(source.payload_key) + "')";
  const Query q = domain_window(scope, domain, window);
  PgPool::Client connection = client(backend);
  // Returns one row per event, with no averaging in SQL. An event that lacks the key, or has a
  // JSON null there, is left out by IS NOT NULL rather than read as zero. A value that is present
  // but not numeric fails the cast and with it the whole read.
  const PgResult r = run(connection, "cross_agent_divergence",
                         "SELECT agent_id_hash, agent_name, " + value +
                             "::float8 AS value FROM fenralens.trace_events WHERE "
                             "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND " +
                             predicate_of(q) + " AND event_type = '" +
                             std::string(source.event_type) + "' AND " + value + " IS NOT NULL",
                         q.params());
  std::vector<AgentValue> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    // The agent hash is read as required and the name as optional, so an event without a name
    // still contributes its value.
    out.push_back({text_at(r, row, "agent_id_hash"), opt_text_at(r, row, "agent_name"),
                   column("value", [&] { return r.float64(row, "value"); })});
  }
  return out;
}

// Folds twice: events into traces, then traces into agents. An agent with five traces, two of them
// overridden, gets override_count 2 and trace_count 5, even if one of those traces holds several
// overridden results. The label is the caller's, so a failure names the read that asked for it.
std::vector<AgentOverrides> analytics_agent_overrides(PostgresBackend& backend,
                                                      const CallerScope& scope,
                                                      const std::string& domain,
                                                      const TimeWindow& window,
                                                      const std::string& label) {
  const Query q = domain_window(scope, domain, window);
  PgPool::Client connection = client(backend);
  // The inner grouping includes the agent hash, so a trace id shared by two agents counts once for
  // each. MIN picks one name where an agent used several. There is no ORDER BY, so callers must
  // not rely on the order of the agents.
  const PgResult r = run(
      connection, label,
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "MIN(deployment_domain) AS deployment_domain, trace_id, " +
          std::string(kOverridden) +
          " AS was_overridden FROM fenralens.trace_events WHERE deployment_domain = $1 AND ts >= "
          "$2 AND ts < $3 AND " +
          predicate_of(q) +
          " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS "
          "agent_name, MIN(deployment_domain) AS deployment_domain, SUM(CASE WHEN was_overridden "
          "THEN 1 ELSE 0 END)::bigint AS override_count, COUNT(*)::bigint AS trace_count FROM "
          "per_trace GROUP BY agent_id_hash",
      q.params());
  std::vector<AgentOverrides> out;
  for (int row = 0; row < r.rows(); ++row) {
    out.push_back({text_at(r, row, "agent_id_hash"), opt_text_at(r, row, "agent_name"),
                   opt_text_at(r, row, "deployment_domain"), int64_at(r, row, "override_count"),
                   int64_at(r, row, "trace_count")});
  }
  return out;
}

// Fetches both windows in one statement and marks each sample with the windows it falls in. If the
// windows overlap, an event in the shared part comes back as one row with both flags true, so a
// consumer has to test the flags separately.
std::vector<DriftSample> analytics_drift_samples(PostgresBackend& backend, const CallerScope& scope,
                                                 const std::string& agent_id_hash,
                                                 const TimeWindow& baseline,
                                                 const TimeWindow& comparison,
                                                 DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  const std::string value = "(payload->>'" + std::string(source.payload_key) + "')";
  Query q;
  // The SQL below relies on this order: $1 is the agent, $2 and $3 the baseline, $4 and $5 the
  // comparison. The visibility predicate is numbered from $6.
  q.bind(agent_id_hash);
  q.bind(baseline.since);
  q.bind(baseline.until);
  q.bind(comparison.since);
  q.bind(comparison.until);
  q.visible_to(scope);
  PgPool::Client connection = client(backend);
  // The window test is repeated at the end to drop events in neither window. The parentheses
  // around its OR are needed, because AND binds tighter and the second window would otherwise
  // escape the agent and visibility conditions.
  const PgResult r = run(
      connection, "temporal_drift query",
      "SELECT (ts >= $2 AND ts < $3) AS in_base, (ts >= $4 AND ts < $5) AS in_comp, " + value +
          "::float8 AS v FROM fenralens.trace_events WHERE agent_id_hash = $1 AND event_type = '" +
          std::string(source.event_type) + "' AND " + value + " IS NOT NULL AND " +
          predicate_of(q) + " AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))",
      q.params());
  std::vector<DriftSample> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    out.push_back({column("in_base", [&] { return r.boolean(row, "in_base"); }),
                   column("in_comp", [&] { return r.boolean(row, "in_comp"); }),
                   column("v", [&] { return r.float64(row, "v"); })});
  }
  return out;
}

// Gives one row per trace. Each MAX is taken on its own, so the task, name, template and region of
// a row may come from different events of that trace. A column that is NULL in all of them stays
// empty.
std::vector<CorpusTrace> analytics_corpus_traces(PostgresBackend& backend, const CallerScope& scope,
                                                 const TraceFilter& filter) {
  const Query q = trace_where(filter, scope);
  PgPool::Client connection = client(backend);
  // Greatest by bytes, as SQLite takes it, whatever the database's collation.
  const PgResult r = run(connection, "corpus_shape totals",
                         "SELECT trace_id, MAX(task_id COLLATE \"C\") AS task_id, MAX(agent_name "
                         "COLLATE \"C\") AS agent_name, MAX(agent_template COLLATE \"C\") AS "
                         "agent_template, MAX(deployment_region COLLATE \"C\") AS "
                         "deployment_region FROM fenralens.trace_events " +
                             q.where_clause() + " GROUP BY trace_id",
                         q.params());
  std::vector<CorpusTrace> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    out.push_back({text_at(r, row, "trace_id"), opt_text_at(r, row, "task_id"),
                   opt_text_at(r, row, "agent_name"), opt_text_at(r, row, "agent_template"),
                   opt_text_at(r, row, "deployment_region")});
  }
  return out;
}

// The filter and the visibility predicate select traces through their events; the calls are then
// counted without a time test of their own. Using IN rather than a join keeps the count right: a
// trace with ten events and two calls to a model gives n = 2, not 20.
std::vector<TraceModelCalls> analytics_corpus_models(PostgresBackend& backend,
                                                     const CallerScope& scope,
                                                     const TraceFilter& filter) {
  const Query q = trace_where(filter, scope);
  PgPool::Client connection = client(backend);
  const PgResult r = run(connection, "corpus_shape model",
                         "SELECT lc.trace_id AS trace_id, lc.model AS model, COUNT(*)::bigint AS n "
                         "FROM fenralens.trace_llm_calls lc WHERE lc.model IS NOT NULL AND "
                         "lc.trace_id IN (SELECT trace_id FROM fenralens.trace_events " +
                             q.where_clause() + ") GROUP BY lc.trace_id, lc.model",
                         q.params());
  std::vector<TraceModelCalls> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    out.push_back({text_at(r, row, "trace_id"), text_at(r, row, "model"), int64_at(r, row, "n")});
  }
  return out;
}

// Counts traces, not events: a single scrubbed event inside the window marks its whole trace as
// scrubbed.
ScrubCounts analytics_scrub_counts(PostgresBackend& backend, const CallerScope& scope,
                                   const TimeWindow& window) {
  TraceFilter filter;
  filter.time_window = window;
  const Query q = trace_where(filter, scope);
  PgPool::Client connection = client(backend);
  // The level words order alike under every collation; "C" keeps the maximum SQLite's.
  const PgResult r = run(
      connection, "aggregate_scrub_stats",
      "WITH traces AS ( SELECT trace_id, bool_or(pii_scrubbed) AS scrubbed, MAX(trace_level "
      "COLLATE \"C\") AS trace_level FROM fenralens.trace_events " +
          q.where_clause() +
          " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed)::bigint AS "
          "total_scrubbed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'generic')::bigint "
          "AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed')::bigint "
          "AS c_detailed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = "
          "'full_traces')::bigint AS c_full FROM traces",
      q.params());
  return {int64_at(r, 0, "total_scrubbed"), int64_at(r, 0, "c_generic"),
          int64_at(r, 0, "c_detailed"), int64_at(r, 0, "c_full")};
}

// Returns each break in an agent's sequence with its two neighbours. For 10, 11, 15 there is one
// gap, with prev_seq 11 and seq 15, which means 12 to 14 are absent.
std::vector<HashChainGap> analytics_chain_gaps(PostgresBackend& backend,
                                               const std::string& agent_id_hash,
                                               const TimeWindow& window) {
  PgPool::Client connection = client(backend);
  // The window is applied before LAG, so the first event inside it has no predecessor and a break
  // across the window's start is not reported. Rows are ordered by sequence number rather than by
  // time, so prev_ts is the timestamp of the preceding number and need not be the earlier one.
  const PgResult r = run(
      connection, "hash_chain_gaps",
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER "
      "w AS prev_seq, LAG(ts) OVER w AS prev_ts FROM fenralens.trace_events WHERE agent_id_hash "
      "= $1 AND ts >= $2 AND ts < $3 AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY "
      "audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, ts FROM ordered WHERE prev_seq IS "
      "NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC",
      {PgParam(agent_id_hash), PgParam(window.since), PgParam(window.until)});
  std::vector<HashChainGap> out;
  for (int row = 0; row < r.rows(); ++row) {
    out.push_back({agent_id_hash, int64_at(r, row, "prev_seq"), int64_at(r, row, "seq"),
                   column("prev_ts", [&] { return r.instant(row, "prev_ts"); }),
                   column("ts", [&] { return r.instant(row, "ts"); })});
  }
  return out;
}

std::optional<base::Instant> analytics_ingest_watermark(PostgresBackend& backend,
                                                        const CallerScope& scope,
                                                        const std::vector<std::string>& hashes) {
  // No agents means no watermark, and the answer is given without taking a connection from the
  // pool.
  if (hashes.empty()) return std::nullopt;
  Query q;
  q.bind(store::postgres::text_array_param(hashes));
  q.visible_to(scope);
  PgPool::Client connection = client(backend);
  const PgResult r = run(connection, "scoring_ingest_watermark",
                         "SELECT MAX(ts) AS w FROM fenralens.trace_events WHERE agent_id_hash = "
                         "ANY($1) AND " +
                             predicate_of(q),
                         q.params());
  try {
    // MAX over no events still returns one row, holding NULL, so row 0 exists and the optional
    // read turns "no visible events" into nullopt.
    return r.opt_instant(0, "w");
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("watermark decode: ") + error.what());
  }
}

// Folds an agent's events into one record per trace. Only events inside the window take part, so
// first_ts and last_ts are the bounds of what was seen there, not necessarily of the entire trace.
std::vector<TraceFold> analytics_agent_traces(PostgresBackend& backend, const CallerScope& scope,
                                              const std::string& agent_id_hash,
                                              const TimeWindow& window) {
  Query q;
  q.bind(agent_id_hash);
  q.bind(window.since);
  q.bind(window.until);
  q.visible_to(scope);
  // Builds a test that is true when at least one event of the type holds the given text under the
  // key. It compares text instead of casting to bool, so an unexpected value fails to match and
  // does not fail the statement. All three arguments are pasted in as literals and must come from
  // the code.
  const auto member = [](std::string_view type, std::string_view key, std::string_view value) {
    return "BOOL_OR( (event_type = '" + std::string(type) + "' AND (payload->>'" +
           std::string(key) + "') = '" + std::string(value) + "') )";
  };
  PgPool::Client connection = client(backend);
  // A single failed conscience result marks the trace as failed, and a single successful action
  // result is enough for action_ok. Traces that start at the same instant are ordered by the bytes
  // of their id, which keeps the order the same under every collation.
  const PgResult r = run(
      connection, "aggregate_scoring_factors main",
      "SELECT trace_id, MIN(agent_name) AS agent_name, MIN(ts) AS first_ts, MAX(ts) AS last_ts, " +
          std::string(kOverridden) +
          " AS overridden, BOOL_OR(audit_sequence_number IS NOT NULL) AS has_seq, "
          "BOOL_OR(audit_signature IS NOT NULL) AS has_sig, " +
          member("CONSCIENCE_RESULT", "conscience_passed", "false") + " AS conscience_failed, " +
          member("ACTION_RESULT", "success", "true") + " AS action_ok, " +
          member("CONSCIENCE_RESULT", "coherence_passed", "false") +
          " AS incoherent FROM fenralens.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND "
          "ts < $3 AND " +
          predicate_of(q) + " GROUP BY trace_id ORDER BY first_ts, trace_id COLLATE \"C\"",
      q.params());
  std::vector<TraceFold> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  // BOOL_OR gives NULL when every input was NULL, for instance when the key is missing from all
  // matching events. That is read as false: no evidence, no flag.
  const auto flag = [&](int row, std::string_view name) {
    return column(name, [&] { return r.opt_boolean(row, name).value_or(false); });
  };
  for (int row = 0; row < r.rows(); ++row) {
    // The last member is the negation of the incoherent flag. A trace with no coherence result
    // therefore counts as coherent, while one without an action result has action_ok false.
    out.push_back({text_at(r, row, "trace_id"), opt_text_at(r, row, "agent_name"),
                   column("first_ts", [&] { return r.instant(row, "first_ts"); }),
                   column("last_ts", [&] { return r.instant(row, "last_ts"); }),
                   flag(row, "overridden"), flag(row, "has_seq"), flag(row, "has_sig"),
                   flag(row, "conscience_failed"), flag(row, "action_ok"),
                   !flag(row, "incoherent")});
  }
  return out;
}

namespace {

// The refresh lock: the eight ASCII bytes "rfenrlup", read big-endian. One refresher at a time
// folds into the rollup; the others read it as it stands.
constexpr std::int64_t kRollupLockKey = 0x7266656E726C7570;

// COUNT(DISTINCT trace_id) of the bucket's events that pass `test`.
std::string traces_where(std::string_view test, std::string_view name) {
  // Distinct ids are needed because a trace can have many matching events in one group. A trace
  // with events at 10:59 and 11:01 is counted in both hourly buckets, as each bucket is a group of
  // its own.
  return "COUNT(DISTINCT trace_id) FILTER (WHERE " + std::string(test) + ")::bigint AS " +
         std::string(name);
}

// A missing member gives NULL, and NULL = false is not true, so only an explicit false counts as a
// failure.
std::string conscience_failed(std::string_view member) {
  return "event_type = 'CONSCIENCE_RESULT' AND (payload->>'" + std::string(member) +
         "')::bool = false";
}

}  // namespace

bool analytics_rollup_present(PostgresBackend& backend) {
  PgPool::Client connection = client(backend);
  // to_regclass returns NULL for a relation that does not exist instead of raising an error, so
  // absence comes back as false and an exception means that the probe itself failed.
  const PgResult r = run(
      connection, "factor_rollup probe",
      "SELECT to_regclass('fenralens.trace_events_factor_rollup_1h') IS NOT NULL AS present", {});
  return column("present", [&] { return r.boolean(0, "present"); });
}

// Runs as one transaction: take the lock, read the watermark, rebuild the recent buckets, move the
// watermark on. The buckets and the watermark are committed together, so a failure on the way
// leaves both as they were and the next refresh starts from the same point.
void analytics_refresh_rollup(PostgresBackend& backend) {
  PgPool::Client connection = client(backend);
  const auto step = [&](std::string_view label, const std::string& sql,
                        const std::vector<PgParam>& params) {
    return run(connection, label, sql, params);
  };
  // Stands before the try block, since a BEGIN that fails leaves nothing for the handler to roll
  // back.
  step("rollup refresh begin", "BEGIN", {});
  try {
    // The try form returns at once instead of waiting for the holder. The lock belongs to the
    // transaction, so COMMIT or ROLLBACK releases it and no explicit unlock is needed on any path.
    const PgResult lock = step("rollup refresh lock", "SELECT pg_try_advisory_xact_lock($1) AS l",
                               {PgParam(kRollupLockKey)});
    // Another refresher is at work, so this call ends its empty transaction and returns normally.
    // The caller cannot tell this from a completed refresh.
    if (!column("l", [&] { return lock.boolean(0, "l"); })) {
      step("rollup refresh commit", "COMMIT", {});
      return;
    }
    const PgResult meta = step(
        "rollup watermark read",
        "SELECT last_refreshed_ts FROM fenralens.trace_events_factor_rollup_meta WHERE id = TRUE",
        {});
    // Stays empty when the meta row is missing or holds NULL. The statement below then has no
    // lower bound and folds all eligible events.
    std::optional<base::Instant> watermark;
    if (meta.rows() > 0) {
      watermark =
          column("last_refreshed_ts", [&] { return meta.opt_instant(0, "last_refreshed_ts"); });
    }
    std::vector<PgParam> params;
    std::string lower;
    if (watermark) {
      // The hour holding the instant an hour before the watermark: every bucket from there on
      // is folded again whole, late events included.
      base::Instant start{watermark->seconds - 3600, 0};
      // Rounds down to a full hour: a watermark at 7300 seconds gives 3700, and taking off the
      // remainder of 100 leaves 3600. The second modulo keeps the remainder non-negative before
      // 1970, so -100 becomes -3600 and not 0. The start must be a bucket boundary, because the
      // upsert replaces whole buckets and a partly read one would lose counts.
      start.seconds -= ((start.seconds % 3600) + 3600) % 3600;
      params.emplace_back(start);
      // The leading AND continues the WHERE in the ev part of the statement. $1 exists only in
      // this branch, matching the single parameter added above.
      lower = " AND te.ts >= $1";
    }
    // The same five columns group all the intermediate results and identify a rollup row. A column
    // added here must also go into the join and the conflict target, or rows would pair up
    // wrongly.
    const std::string keys = "b, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id";
    // The `counts` part counts distinct traces, while `sums` adds per-trace averages, so a trace
    // with scores 0.2 and 0.4 adds 0.3 to the sum and 1 to n. The join uses IS NOT DISTINCT FROM
    // because keys may be NULL; a plain equality would lose those sums. On conflict the values are
    // replaced, not added, so folding a bucket again does not double it. The conflict expressions
    // must match a unique index on the table.
    step("rollup upsert",
         "WITH ev AS ( SELECT date_trunc('hour', te.ts) AS b, te.agent_id_hash, "
         "te.deployment_domain, te.cohort_scope, te.cohort_target_id, te.trace_id, te.event_type, "
         "te.payload, te.audit_sequence_number, te.audit_signature FROM fenralens.trace_events te "
         "WHERE te.cohort_scope NOT IN ('self','family')" +
             lower + " ), counts AS ( SELECT " + keys +
             ", COUNT(DISTINCT trace_id)::bigint AS trace_count, " +
             traces_where("event_type = 'CONSCIENCE_RESULT' AND "
                          "(payload->>'action_was_overridden')::bool",
                          "override_trace_count") +
             ", " +
             traces_where("(payload->>'idma_fragility_flag')::bool", "fragility_trace_count") +
             ", " + traces_where(conscience_failed("conscience_passed"), "conscience_fail") + ", " +
             traces_where(conscience_failed("entropy_passed"), "entropy_fail") + ", " +
             traces_where(conscience_failed("coherence_passed"), "coherence_fail") + ", " +
             traces_where(conscience_failed("optimization_veto_passed"), "veto_fail") + ", " +
             traces_where(conscience_failed("epistemic_humility_passed"), "humility_fail") + ", " +
             traces_where("audit_sequence_number IS NOT NULL", "audit_seq") + ", " +
             traces_where("audit_signature IS NOT NULL", "audit_sig") + " FROM ev GROUP BY " +
             keys + " ), per_trace AS ( SELECT " + keys +
             ", trace_id, AVG((payload->>'csdma_plausibility_score')::float8) AS csdma, "
             "AVG((payload->>'idma_k_eff')::float8) AS k_eff, "
             "AVG((payload->>'idma_correlation_risk')::float8) AS risk FROM ev GROUP BY " +
             keys + ", trace_id ), sums AS ( SELECT " + keys +
             ", COALESCE(SUM(csdma), 0)::float8 AS csdma_sum, COUNT(csdma)::bigint AS csdma_n, "
             "COALESCE(SUM(k_eff), 0)::float8 AS k_eff_sum, COUNT(k_eff)::bigint AS k_eff_n, "
             "COALESCE(SUM(risk), 0)::float8 AS risk_sum, COUNT(risk)::bigint AS risk_n FROM "
             "per_trace GROUP BY " +
             keys +
             " ) INSERT INTO fenralens.trace_events_factor_rollup_1h (bucket_start, "
             "agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, trace_count, "
             "csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, "
             "override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
             "entropy_fail_trace_count, coherence_fail_trace_count, "
             "optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count, "
             "audit_seq_trace_count, audit_sig_trace_count) SELECT c.b, c.agent_id_hash, "
             "c.deployment_domain, c.cohort_scope, c.cohort_target_id, c.trace_count, "
             "COALESCE(s.csdma_sum, 0), COALESCE(s.csdma_n, 0), COALESCE(s.k_eff_sum, 0), "
             "COALESCE(s.k_eff_n, 0), COALESCE(s.risk_sum, 0), COALESCE(s.risk_n, 0), "
             "c.override_trace_count, c.fragility_trace_count, c.conscience_fail, "
             "c.entropy_fail, c.coherence_fail, c.veto_fail, c.humility_fail, c.audit_seq, "
             "c.audit_sig FROM counts c LEFT JOIN sums s ON s.b = c.b AND s.agent_id_hash IS NOT "
             "DISTINCT FROM c.agent_id_hash AND s.deployment_domain IS NOT DISTINCT FROM "
             "c.deployment_domain AND s.cohort_scope IS NOT DISTINCT FROM c.cohort_scope AND "
             "s.cohort_target_id IS NOT DISTINCT FROM c.cohort_target_id ON CONFLICT "
             "(bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
             "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET "
             "trace_count = excluded.trace_count, csdma_sum = excluded.csdma_sum, csdma_n = "
             "excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, k_eff_n = excluded.k_eff_n, "
             "correlation_risk_sum = excluded.correlation_risk_sum, correlation_risk_n = "
             "excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, "
             "fragility_trace_count = excluded.fragility_trace_count, conscience_fail_trace_count "
             "= excluded.conscience_fail_trace_count, entropy_fail_trace_count = "
             "excluded.entropy_fail_trace_count, coherence_fail_trace_count = "
             "excluded.coherence_fail_trace_count, optimization_veto_fail_trace_count = "
             "excluded.optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count = "
             "excluded.epistemic_humility_fail_trace_count, audit_seq_trace_count = "
             "excluded.audit_seq_trace_count, audit_sig_trace_count = "
             "excluded.audit_sig_trace_count",
         params);
    // Moves to the newest event timestamp; without events it keeps the old value, or takes the
    // current time if there was none. It must come after the upsert, which works from the former
    // value. If the meta row is missing, this updates nothing and the next refresh folds
    // everything again.
    step("rollup watermark advance",
         "UPDATE fenralens.trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT "
         "COALESCE(MAX(ts), last_refreshed_ts, NOW()) FROM fenralens.trace_events) WHERE id = TRUE",
         {});
    step("rollup refresh commit", "COMMIT", {});
  } catch (...) {
    // The client goes back to the pool: never in a failed transaction.
    try {
      // Sent directly and not through step, so a failure here is swallowed and the original error
      // is the one rethrown.
      connection->exec("ROLLBACK");
    } catch (const std::exception&) {
      // A link that is gone has no transaction left to end.
    }
    throw;
  }
}

// Adds up the hourly rows for each agent. A trace that spans two hours was counted in both buckets
// and so counts twice in the sums. An agent without rows in the window is absent from the map
// rather than present with zeros.
std::map<std::string, RollupSums> analytics_rollup_sums(PostgresBackend& backend,
                                                        const std::vector<std::string>& hashes,
                                                        const TimeWindow& window) {
  Query q;
  q.bind(store::postgres::text_array_param(hashes));
  q.bind(window.since);
  q.bind(window.until);
  // The predicate is built for an unauthenticated caller, whoever asks, and the statement also
  // excludes the self and family scopes, which the refresh leaves out of the table.
  q.visible_to(CallerScope::unauthenticated());
  PgPool::Client connection = client(backend);
  // A bucket belongs to the window if its start does, and it is then taken whole. A window from
  // 10:30 to 12:30 takes the buckets of 11:00 and 12:00, leaving out 10:30 to 11:00 and including
  // 12:30 to 13:00; exact figures need bounds on full hours.
  const PgResult r = run(
      connection, "rollup batch",
      "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, "
      "SUM(override_trace_count)::bigint AS override_trace_count, "
      "SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
      "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count FROM "
      "fenralens.trace_events_factor_rollup_1h WHERE agent_id_hash = ANY($1) AND bucket_start >= "
      "$2 AND bucket_start < $3 AND cohort_scope NOT IN ('self', 'family') AND " +
          predicate_of(q) + " GROUP BY agent_id_hash",
      q.params());
  std::map<std::string, RollupSums> out;
  for (int row = 0; row < r.rows(); ++row) {
    out[text_at(r, row, "agent_id_hash")] = RollupSums{
        int64_at(r, row, "trace_count"), int64_at(r, row, "override_trace_count"),
        int64_at(r, row, "audit_seq_trace_count"), int64_at(r, row, "audit_sig_trace_count")};
  }
  return out;
}

// Binds the free functions above to the TraceAnalytics interface through the shared adapter. The
// backend's shared_ptr is moved into it.
std::unique_ptr<trace::TraceAnalytics> make_trace_analytics(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<trace::TraceAnalyticsOver<PostgresBackend>>(std::move(backend));
}

}  // namespace fenra::store::postgres
