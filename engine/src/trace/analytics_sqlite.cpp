// The analytics statements on SQLite (analytics_backends.hpp). trace_events keeps instants as
// record-instant text, so window bounds bind in that form (read_query::record_instant_text) and
// compare as text, as the trace filter does; payload members are read with json_extract, where
// JSON true reads as 1 and JSON null as SQL NULL.

#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::analytics::sqlite_reads {

namespace {

namespace rq = store::read_query;
using rq::ReadError;
using rq::SqlValue;
using store::sqlite::Connection;
using store::sqlite::RowReader;
using store::sqlite::Statement;

// Gives 1 or 0 for a single event and not NULL, because a missing member falls to ELSE. Users wrap
// it in MAX over a trace, which is then 1 if at least one event was overridden; those flags can be
// summed directly.
constexpr std::string_view kOverriddenCase =
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' AND "
    "json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END";

// Runs `sql` with `values` bound from ?1 on a reader and hands each row to `on_row`. Failures:
// "<label> prepare: ", "<label> query: " (binding, stepping) and "<label> row: " (decoding).
template <typename OnRow>
void each_row(Backend& backend, const std::string& label, const std::string& sql,
              const std::vector<SqlValue>& values, OnRow&& on_row) {
  // The callers use what on_row has collected as soon as this returns, so they depend on the task
  // having finished by then. The callbacks capture the callers' locals by reference for the same
  // reason.
  backend.run_reader_task([&](Connection& connection) {
    // Built by a lambda called on the spot, so that a prepare failure gets its own wording while
    // the statement stays in scope for the binding and stepping below.
    Statement statement = [&] {
      try {
        return connection.prepare_uncached(sql);
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " prepare: " + error.what());
      }
    }();
    try {
      // SQLite numbers parameters from 1, so the first element of `values` is ?1, the second ?2,
      // and so on. The order in which callers fill the vector is therefore the numbering used in
      // their SQL.
      int index = 1;
      for (const SqlValue& value : values) {
        // The visit picks the bind overload for the type the variant currently holds.
        std::visit([&](const auto& v) { statement.bind(index, v); }, value);
        ++index;
      }
    } catch (const std::exception& error) {
      throw ReadError::backend(label + " query: " + error.what());
    }
    while (true) {
      bool more = false;
      // Stepping and decoding have separate try blocks, so that an error thrown by on_row is
      // reported as a row failure and not as a query failure.
      try {
        more = statement.step();
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " query: " + error.what());
      }
      if (!more) break;
      try {
        on_row(RowReader(statement));
      } catch (const ReadError&) {
        // A ReadError already has its final wording and passes through unchanged, without a second
        // label in front.
        throw;
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " row: " + error.what());
      }
    }
  });
}

std::int64_t single_count(Backend& backend, const std::string& label, const std::string& sql,
                          const std::vector<SqlValue>& values, std::string_view column) {
  std::int64_t n = 0;
  // The statements passed here are aggregates without an outer GROUP BY and so return one row; the
  // 0 above is only the starting value.
  each_row(backend, label, sql, values, [&](const RowReader& row) { n = row.int64(column); });
  return n;
}

// The caller's visibility predicate over the trace cohort columns, numbered after `offset`.
rq::SqlClause scope_after(const CallerScope& scope, std::size_t offset) {
  return rq::scope_visibility_sql(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                                  std::nullopt, offset);
}

std::vector<SqlValue> window_values(const TimeWindow& window) {
  // Since comes first and until second; the statements count on that order when they write ts >=
  // ?2 AND ts < ?3.
  return {rq::record_instant_text(window.since), rq::record_instant_text(window.until)};
}

void append(std::vector<SqlValue>& values, std::vector<SqlValue> more) {
  // The list is taken by value, so moving out of it leaves the caller's own copy intact, such as
  // the values of a const SqlClause.
  for (SqlValue& v : more) values.push_back(std::move(v));
}

base::Instant instant_column(const RowReader& row, std::string_view column) {
  // Text that does not parse makes this throw inside on_row, and each_row then reports it with the
  // "row: " wording.
  return base::parse_rfc3339_strict(row.text(column));
}

}  // namespace

std::int64_t trace_count(Backend& backend, const CallerScope& scope, const TraceFilter& filter,
                         TraceCount which) {
  // The clause follows the table name directly, so it has to bring its own WHERE. The gap
  // statement in audit_chain appends " AND ..." to the same clause and needs it to hold at least
  // one condition.
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  switch (which) {
    case TraceCount::kTraces:
      return single_count(backend, "count_traces",
                          "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events " + where.sql,
                          where.values, "n");
    case TraceCount::kOverrides:
      // MAX over the 0 and 1 flags of a trace stands in for a boolean OR. A trace with flags 0, 1,
      // 1 passes HAVING once and adds 1 to the count.
      return single_count(backend, "count_overrides",
                          "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events " +
                              where.sql + " GROUP BY trace_id HAVING MAX(" +
                              std::string(kOverriddenCase) + ") = 1 ) sub",
                          where.values, "n");
    // Leaves the switch for the return after it, so that every path returns a value.
    case TraceCount::kIdentityChanges:
      break;
  }
  return single_count(
      backend, "count_identity_changes",
      "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events " + where.sql,
      where.values, "n");
}

AuditChainAggregate audit_chain(Backend& backend, const CallerScope& scope,
                                const TraceFilter& filter) {
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  AuditChainAggregate out;
  // The three totals come from one pass over the matching events, each counting the events where
  // its own column is filled.
  each_row(backend, "aggregate_audit_chain totals",
           "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, "
           "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL) AS audit_signed, "
           "COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS audit_hashed "
           "FROM trace_events " +
               where.sql,
           where.values, [&](const RowReader& row) {
             out.audit_total = row.int64("audit_total");
             out.audit_signed = row.int64("audit_signed");
             out.audit_hashed = row.int64("audit_hashed");
           });
  // Only a filter on one agent gives a single run of sequence numbers to check; otherwise
  // gap_count keeps its default. For 3, 4, 8, 8, 10 the count is 2: the steps to 8 and to 10 are
  // breaks, the repeated 8 is not.
  if (filter.agent_id_hash) {
    out.gap_count = single_count(
        backend, "aggregate_audit_chain gaps",
        "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
        "w AS prev_seq FROM trace_events " +
            where.sql +
            " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) "
            ") SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > "
            "prev_seq + 1",
        where.values, "gap_count");
  }
  return out;
}

std::vector<AgentMean> agent_means(Backend& backend, const CallerScope& scope,
                                   const std::string& domain, const TimeWindow& window,
                                   DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  // Key and event type are put into the SQL text because they come from metric_source for an
  // enumerated metric; the caller's domain and window are bound as values.
  const std::string value = "json_extract(payload, '$." + std::string(source.payload_key) + "')";
  std::vector<SqlValue> values{domain};
  append(values, window_values(window));
  // The offset has to be taken after the statement's own values are in the list: with three there,
  // the predicate starts at ?4. Its values are appended next, which keeps each one at the position
  // its placeholder names.
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<AgentMean> out;
  // Events whose payload lacks the member, or holds JSON null there, are dropped before grouping,
  // so mean and sample_count describe the same events and an agent without a value gets no row.
  each_row(backend, "cross_agent_divergence",
           "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(" + value +
               ") AS mean, COUNT(*) AS sample_count FROM trace_events WHERE deployment_domain = "
               "?1 AND ts >= ?2 AND ts < ?3 AND " +
               visible.sql + " AND event_type = '" + std::string(source.event_type) + "' AND " +
               value + " IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
           values, [&](const RowReader& row) {
             const std::optional<double> mean = row.optional_f64("mean");
             if (!mean) return;
             out.push_back({row.text("agent_id_hash"), row.optional_text("agent_name"), *mean,
                            row.int64("sample_count")});
           });
  return out;
}

std::vector<AgentOverrides> agent_overrides(Backend& backend, const CallerScope& scope,
                                            const std::string& domain, const TimeWindow& window,
                                            const std::string& label) {
  std::vector<SqlValue> values{domain};
  append(values, window_values(window));
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<AgentOverrides> out;
  // The inner select makes one row per agent and trace with a 0 or 1 flag, and the outer one sums
  // the flags and counts the rows. Traces flagged 1, 0, 1 give override_count 2 and trace_count 3,
  // however many events each one has.
  each_row(backend, label,
           "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
           "deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS trace_count "
           "FROM ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
           "AS deployment_domain, trace_id, MAX(" +
               std::string(kOverriddenCase) +
               ") AS was_overridden FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 "
               "AND ts < ?3 AND " +
               visible.sql + " GROUP BY agent_id_hash, trace_id ) per_trace GROUP BY agent_id_hash",
           values, [&](const RowReader& row) {
             out.push_back({row.text("agent_id_hash"), row.optional_text("agent_name"),
                            row.optional_text("deployment_domain"), row.int64("override_count"),
                            row.int64("trace_count")});
           });
  return out;
}

std::vector<DriftSample> drift_samples(Backend& backend, const CallerScope& scope,
                                       const std::string& agent_id_hash, const TimeWindow& baseline,
                                       const TimeWindow& comparison, DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  const std::string value = "json_extract(payload, '$." + std::string(source.payload_key) + "')";
  // Filled in the order the statement numbers them: ?1 the agent, ?2 and ?3 the baseline, ?4 and
  // ?5 the comparison window, with the predicate from ?6 on.
  std::vector<SqlValue> values{agent_id_hash};
  append(values, window_values(baseline));
  append(values, window_values(comparison));
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<DriftSample> out;
  // The bounds appear once to set the flags and once to limit the rows, yet each is bound a single
  // time, since a numbered parameter can be repeated. The outer parentheses keep the OR from
  // escaping the agent, type and visibility conditions.
  each_row(backend, "temporal_drift",
           "SELECT (ts >= ?2 AND ts < ?3) AS in_base, (ts >= ?4 AND ts < ?5) AS in_comp, " + value +
               " AS v FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '" +
               std::string(source.event_type) + "' AND " + visible.sql + " AND " + value +
               " IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
           values, [&](const RowReader& row) {
             const std::optional<double> v = row.optional_f64("v");
             if (!v) return;
             // SQLite returns a comparison as the integer 0 or 1, hence the test against 0. A
             // sample that lies in both windows has both flags set.
             out.push_back({row.int64("in_base") != 0, row.int64("in_comp") != 0, *v});
           });
  return out;
}

std::vector<HashChainGap> chain_gaps(Backend& backend, const std::string& agent_id_hash,
                                     const TimeWindow& window) {
  std::vector<SqlValue> values{agent_id_hash};
  append(values, window_values(window));
  std::vector<HashChainGap> out;
  // LAG pairs each event with the one before it in sequence order, among the events inside the
  // window. Numbers 7, 8, 12 give one row with prev_seq 8 and seq 12. The earliest event of the
  // window has no predecessor and so cannot open a row.
  each_row(backend, "hash_chain_gaps",
           "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, "
           "LAG(audit_sequence_number) OVER w AS prev_seq, LAG(ts) OVER w AS prev_ts FROM "
           "trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "
           "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) "
           "SELECT prev_seq, seq, prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > "
           "prev_seq + 1 ORDER BY seq ASC",
           values, [&](const RowReader& row) {
             // The agent hash is taken from the argument, as the statement selects a single agent
             // and does not return the column.
             out.push_back({agent_id_hash, row.int64("prev_seq"), row.int64("seq"),
                            instant_column(row, "prev_ts"), instant_column(row, "ts")});
           });
  return out;
}

}  // namespace fenra::engine::analytics::sqlite_reads
