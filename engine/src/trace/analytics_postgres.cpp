// The analytics statements on PostgreSQL (analytics_backends.hpp): one pooled client per read
// (one attempt, "pool: {}" on failure), "$n" parameters for every caller value, the caller's
// visibility predicate from scope_filter_params numbered after the read's own parameters.

#include <string>
#include <vector>

#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::analytics::reads {

using Backend = store::postgres::PostgresBackend;

namespace {

using store::postgres::PgParam;
using store::postgres::PgPool;
using store::postgres::PgResult;
using store::read_query::ReadError;

// An aggregate over the events of one trace: one overridden conscience result makes the whole
// trace overridden. It yields SQL NULL when its inputs are all NULL, as for a trace whose only
// events are conscience results without the key. Each user copes with that: HAVING drops the
// trace, CASE counts it as 0, and agent_traces reads it as false.
constexpr std::string_view kOverridden =
    "BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
    "(payload->>'action_was_overridden')::bool) )";

// A statement in the making: its conditions and their parameters.
class Query {
 public:
  // The placeholder number is the size after the push, so the first call returns "$1" and the
  // order of calls fixes the numbering. Statements that spell out "$1" or "$2" themselves depend
  // on binding in that same order.
  std::string bind(PgParam param) {
    params_.push_back(std::move(param));
    return "$" + std::to_string(params_.size());
  }
  // Conditions are later joined with a bare AND, so one with an OR at its top level has to bring
  // its own parentheses.
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }
  void visible_to(const CallerScope& scope) {
    // The current parameter count is passed as the offset, so the predicate's placeholders start
    // right after the values bound so far: with three bound, its first one is $4. Values that a
    // statement names by a fixed number must therefore be bound before this call.
    store::postgres::PgPredicate predicate = store::postgres::scope_filter_params(
        scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, params_.size());
    // Appended in the predicate's own order, right after the values counted in the offset; any
    // other order would pair its placeholders with the wrong values.
    for (PgParam& p : predicate.params) params_.push_back(std::move(p));
    conditions_.push_back(std::move(predicate.sql));
  }
  // Gives an empty text when there are no conditions. Conditions "a = $1" and "b = $2" become
  // "WHERE a = $1 AND b = $2".
  std::string where_clause() const {
    std::string out;
    for (const std::string& c : conditions_) out += (out.empty() ? "WHERE " : " AND ") + c;
    return out;
  }
  const std::vector<PgParam>& params() const { return params_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<PgParam> params_;
};

// The filter's conditions in their fixed order, then the caller's predicate.
Query trace_where(const TraceFilter& filter, const CallerScope& scope) {
  // Absent filter fields take no number, so the numbering depends on the filter: with a time
  // window and an agent name, since is $1, until is $2, the name is $3, and the predicate starts
  // at $4.
  Query q;
  const auto eq = [&](std::string_view column, const std::optional<std::string>& value) {
    if (value) q.where(std::string(column) + " = " + q.bind(*value));
  };
  // The window is half open: an event exactly at until is left out, so two adjoining windows do
  // not both count it.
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
  // Tests whether the field is set, not its value: a filter of false still adds a condition and
  // selects the events whose signature is not verified.
  if (filter.signature_verified) {
    q.where("signature_verified = " + q.bind(*filter.signature_verified));
  }
  eq("schema_version", filter.schema_version);
  eq("cognitive_state", filter.cognitive_state);
  // This adds a condition even for an empty filter, so the clause built here is not empty. The gap
  // statement in audit_chain relies on that when it appends " AND ..." to it.
  q.visible_to(scope);
  return q;
}

PgPool::Client client(Backend& backend) {
  try {
    return backend.pool().get();
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("pool: ") + error.what());
  }
}

// The client comes in by reference, so a read can run several statements on the one it took from
// the pool, as audit_chain does. The label only names the statement in the error text.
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
  // The name here serves the error text only; the column actually read is the one named inside the
  // callable, so the two have to be kept equal by the caller.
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

std::int64_t one_count(Backend& backend, std::string_view label, const std::string& sql,
                       const Query& q, std::string_view name) {
  PgPool::Client connection = client(backend);
  const PgResult r = run(connection, label, sql, q.params());
  // Row 0 is read without a check because the statements passed here are aggregates with no outer
  // GROUP BY, which return exactly one row even when no event matches.
  return int64_at(r, 0, name);
}

// ($1 domain, $2 since, $3 until) and the predicate after them.
Query domain_window(const CallerScope& scope, const std::string& domain, const TimeWindow& window) {
  // The three values are bound but not added as conditions, because the statements write $1 to $3
  // out themselves. The predicate is then the only condition held, which is what predicate_of
  // needs.
  Query q;
  q.bind(domain);
  q.bind(window.since);
  q.bind(window.until);
  q.visible_to(scope);
  return q;
}

// The predicate is the last condition a Query holds: its text alone.
std::string predicate_of(const Query& q) {
  // Cuts the leading "WHERE " and returns the rest, so the result is the predicate alone only for
  // a Query with no other condition, such as one from domain_window. A Query from trace_where
  // would give back its filter conditions too, and one without conditions would make substr throw.
  const std::string clause = q.where_clause();
  return clause.substr(std::string_view("WHERE ").size());
}

}  // namespace

std::int64_t trace_count(Backend& backend, const CallerScope& scope, const TraceFilter& filter,
                         TraceCount which) {
  const Query q = trace_where(filter, scope);
  const std::string where = q.where_clause();
  switch (which) {
    case TraceCount::kTraces:
      // A trace has one row per event, so the ids are counted distinct: five events of two traces
      // count as 2.
      return one_count(
          backend, "count_traces",
          "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM fenralens.trace_events " + where, q,
          "n");
    case TraceCount::kOverrides:
      // The inner select leaves one row for each overridden trace and the outer one counts those
      // rows. A trace with two overridden events still counts once, and no matching trace gives 0
      // rather than no row.
      return one_count(backend, "count_overrides",
                       "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM "
                       "fenralens.trace_events " +
                           where + " GROUP BY trace_id HAVING " + std::string(kOverridden) +
                           " ) sub",
                       q, "n");
    // Leaves the switch for the return below it, which keeps a return on every path through the
    // function.
    case TraceCount::kIdentityChanges:
      break;
  }
  // Counts distinct names less one, not switches over time: names A, B, A give 1. With no named
  // event the difference is -1, which GREATEST lifts to 0.
  return one_count(backend, "count_identity_changes",
                   "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM "
                   "fenralens.trace_events " +
                       where,
                   q, "n");
}

AuditChainAggregate audit_chain(Backend& backend, const CallerScope& scope,
                                const TraceFilter& filter) {
  const Query q = trace_where(filter, scope);
  const std::string where = q.where_clause();
  PgPool::Client connection = client(backend);
  // These totals count events, not traces: a trace with three numbered events adds 3 to
  // audit_total.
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
  // Gaps are counted only for a single agent, since LAG would otherwise compare sequence numbers
  // that belong to different agents. Without the filter gap_count stays 0.
  if (filter.agent_id_hash) {
    // Counts the breaks, not the numbers missing: 1, 2, 5, 9 gives 2, for 5 > 3 and 9 > 6. A
    // repeated number is no break, and the first row has no predecessor and is dropped. The
    // sequence consists of the rows the filter and predicate let through.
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

std::vector<AgentMean> agent_means(Backend& backend, const CallerScope& scope,
                                   const std::string& domain, const TimeWindow& window,
                                   DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  // The outer parentheses matter once "::float8" is appended: the cast binds tighter than ->>, so
  // without them it would apply to the key literal instead of the extracted text. The key is
  // spliced into the SQL because it comes from metric_source for an enumerated metric, not from a
  // caller's text.
  const std::string value = "(payload->>'" + std::string(source.payload_key) + "')";
  const Query q = domain_window(scope, domain, window);
  PgPool::Client connection = client(backend);
  // A missing member and a JSON null both come out of ->> as SQL NULL, and the IS NOT NULL
  // condition drops them. So sample_count covers exactly the values averaged: 0.2, 0.6 and a null
  // give a mean of 0.4 from 2 samples.
  const PgResult r = run(
      connection, "cross_agent_divergence",
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(" + value +
          "::float8) AS mean, COUNT(*)::bigint AS sample_count FROM fenralens.trace_events WHERE "
          "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND " +
          predicate_of(q) + " AND event_type = '" + std::string(source.event_type) + "' AND " +
          value + " IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
      q.params());
  std::vector<AgentMean> out;
  for (int row = 0; row < r.rows(); ++row) {
    const std::optional<double> mean = column("mean", [&] { return r.opt_float64(row, "mean"); });
    if (!mean) continue;
    out.push_back({text_at(r, row, "agent_id_hash"), opt_text_at(r, row, "agent_name"), *mean,
                   int64_at(r, row, "sample_count")});
  }
  return out;
}

std::vector<AgentOverrides> agent_overrides(Backend& backend, const CallerScope& scope,
                                            const std::string& domain, const TimeWindow& window,
                                            const std::string& label) {
  const Query q = domain_window(scope, domain, window);
  PgPool::Client connection = client(backend);
  // Works in two steps so that traces are counted and not events. per_trace folds the events to
  // one row per agent and trace; the outer select then sums over each agent. An agent with one
  // overridden trace of three events and one plain trace of two gets override_count 1 and
  // trace_count 2.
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

std::vector<DriftSample> drift_samples(Backend& backend, const CallerScope& scope,
                                       const std::string& agent_id_hash, const TimeWindow& baseline,
                                       const TimeWindow& comparison, DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  const std::string value = "(payload->>'" + std::string(source.payload_key) + "')";
  // The binding order has to match the numbers in the statement: $1 is the agent, $2 and $3 the
  // baseline, $4 and $5 the comparison window, and the predicate starts at $6.
  Query q;
  q.bind(agent_id_hash);
  q.bind(baseline.since);
  q.bind(baseline.until);
  q.bind(comparison.since);
  q.bind(comparison.until);
  q.visible_to(scope);
  PgPool::Client connection = client(backend);
  // One statement serves both windows, and the flags tell which one a sample belongs to; where the
  // windows overlap, a sample has both set. Each bound is used twice in the text but bound once.
  // The parentheses around the OR keep the agent and visibility conditions applying to both
  // windows.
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
    // The value can be read as not null because the statement already drops rows without it.
    out.push_back({column("in_base", [&] { return r.boolean(row, "in_base"); }),
                   column("in_comp", [&] { return r.boolean(row, "in_comp"); }),
                   column("v", [&] { return r.float64(row, "v"); })});
  }
  return out;
}

std::vector<HashChainGap> chain_gaps(Backend& backend, const std::string& agent_id_hash,
                                     const TimeWindow& window) {
  PgPool::Client connection = client(backend);
  // Each row is one break, with the events on both sides: 4, 5, 9 gives prev_seq 5 and seq 9, with
  // their times. The window is applied before LAG, so the first event inside it has no
  // predecessor, and a break that lies across the start of the window is not reported.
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

std::optional<base::Instant> ingest_watermark(Backend& backend, const CallerScope& scope,
                                              const std::vector<std::string>& hashes) {
  // With no agents there is nothing to look up, so this returns before a client is taken from the
  // pool.
  if (hashes.empty()) return std::nullopt;
  Query q;
  // The whole list is one array parameter, so it stays $1 for any number of agents and the
  // predicate starts at $2.
  q.bind(store::postgres::text_array_param(hashes));
  q.visible_to(scope);
  PgPool::Client connection = client(backend);
  const PgResult r = run(connection, "scoring_ingest_watermark",
                         "SELECT MAX(ts) AS w FROM fenralens.trace_events WHERE agent_id_hash = "
                         "ANY($1) AND " +
                             predicate_of(q),
                         q.params());
  try {
    // MAX over no rows still returns one row, holding NULL, which becomes an empty optional here.
    return r.opt_instant(0, "w");
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("watermark decode: ") + error.what());
  }
}

std::vector<TraceFold> agent_traces(Backend& backend, const CallerScope& scope,
                                    const std::string& agent_id_hash, const TimeWindow& window) {
  Query q;
  q.bind(agent_id_hash);
  q.bind(window.since);
  q.bind(window.until);
  q.visible_to(scope);
  // Tests whether at least one event of the trace has this type and this value. ->> yields text,
  // so JSON true and false are compared as words; a missing member gives NULL and does not match.
  const auto member = [](std::string_view type, std::string_view key, std::string_view value) {
    return "BOOL_OR( (event_type = '" + std::string(type) + "' AND (payload->>'" +
           std::string(key) + "') = '" + std::string(value) + "') )";
  };
  PgPool::Client connection = client(backend);
  // The order is part of the result: fold_agent pairs each trace with the one after it to find
  // recoveries. Traces that start at the same instant are ordered by id, and COLLATE "C" compares
  // the ids by bytes, so the database's locale does not change the outcome.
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
  const auto flag = [&](int row, std::string_view name) {
    // BOOL_OR gives NULL when it had no value to judge, and that counts as false.
    return column(name, [&] { return r.opt_boolean(row, name).value_or(false); });
  };
  for (int row = 0; row < r.rows(); ++row) {
    // The last flag is inverted: a trace is coherent unless one of its events reports failed
    // coherence, so a trace with no coherence result at all counts as coherent.
    out.push_back({text_at(r, row, "trace_id"), opt_text_at(r, row, "agent_name"),
                   column("first_ts", [&] { return r.instant(row, "first_ts"); }),
                   column("last_ts", [&] { return r.instant(row, "last_ts"); }),
                   flag(row, "overridden"), flag(row, "has_seq"), flag(row, "has_sig"),
                   flag(row, "conscience_failed"), flag(row, "action_ok"),
                   !flag(row, "incoherent")});
  }
  return out;
}

}  // namespace fenra::engine::analytics::reads
