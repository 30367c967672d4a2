// The analytics statements on SQLite (analytics_backends.hpp). trace_events keeps instants as
// record-instant text, so window bounds bind in that form (read_query::record_instant_text) and
// compare as text, as the trace filter does; payload members are read with json_extract, where
// JSON true reads as 1 and JSON null as SQL NULL.

#include <algorithm>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace/analytics_over.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_analytics.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/trace_analytics.hpp"

namespace fenra::store::sqlite {

using namespace store::trace;

namespace {

namespace rq = store::read_query;
using rq::ReadError;
using rq::SqlValue;
using store::sqlite::Connection;
using store::sqlite::RowReader;
using store::sqlite::Statement;

// When the member is missing or null the comparison gives NULL, not false. In a WHEN both fail to
// match, so only an explicit true marks an override.
constexpr std::string_view kOverriddenTest =
    "event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1";
// The ELSE turns that NULL into 0, so MAX over a trace's events is 1 if one of them was overridden
// and 0 otherwise.
const std::string kOverriddenCase =
    "CASE WHEN " + std::string(kOverriddenTest) + " THEN 1 ELSE 0 END";

// Runs `sql` with `values` bound from ?1 on a reader and hands each row to `on_row`. Failures:
// "<label> prepare: ", "<label> query: " (binding, stepping) and "<label> row: " (decoding).
template <typename OnRow>
void each_row(SqliteBackend& backend, const std::string& label, const std::string& sql,
              const std::vector<SqlValue>& values, OnRow&& on_row) {
  // The callback runs inside the reader task while the statement is still open, so it must copy
  // out what it needs from the row.
  backend.run_reader_task([&](Connection& connection) {
    Statement statement = [&] {
      try {
        // Built in a lambda so that the prepare has its own error label while the statement
        // outlives the try block.
        return connection.prepare_uncached(sql);
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " prepare: " + error.what());
      }
    }();
    try {
      int index = 1;
      for (const SqlValue& value : values) {
        // The visit picks the bind overload for the type the variant holds. Values bind strictly
        // by position, so the list must follow the ?N numbers in the SQL.
        std::visit([&](const auto& v) { statement.bind(index, v); }, value);
        ++index;
      }
    } catch (const std::exception& error) {
      throw ReadError::backend(label + " query: " + error.what());
    }
    while (true) {
      bool more = false;
      try {
        more = statement.step();
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " query: " + error.what());
      }
      if (!more) break;
      try {
        on_row(RowReader(statement));
      } catch (const ReadError&) {
        // A ReadError from the callback already has its final form and passes through without a
        // second label.
        throw;
      } catch (const std::exception& error) {
        throw ReadError::backend(label + " row: " + error.what());
      }
    }
  });
}

// Meant for aggregates that give exactly one row. With no row the result would stay 0, and with
// several the last would win.
std::int64_t single_count(SqliteBackend& backend, const std::string& label, const std::string& sql,
                          const std::vector<SqlValue>& values, std::string_view column) {
  std::int64_t n = 0;
  each_row(backend, label, sql, values, [&](const RowReader& row) { n = row.int64(column); });
  return n;
}

// The caller's visibility predicate over the trace cohort columns, numbered after `offset`.
rq::SqlClause scope_after(const CallerScope& scope, std::size_t offset) {
  // The clause brings its own values, which the caller must append right after the ones counted in
  // `offset`. With domain, since and until already listed, the offset is 3 and the clause starts
  // at ?4.
  return rq::scope_visibility_sql(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                                  std::nullopt, offset);
}

std::vector<SqlValue> window_values(const TimeWindow& window) {
  // Since comes first and until second; the SQL below relies on this order and reads the pair as a
  // half-open window.
  return {rq::record_instant_text(window.since), rq::record_instant_text(window.until)};
}

void append(std::vector<SqlValue>& values, std::vector<SqlValue> more) {
  // Taken by value, so a const clause's values are copied at the call and then moved from the
  // copy.
  for (SqlValue& v : more) values.push_back(std::move(v));
}

base::Instant instant_column(const RowReader& row, std::string_view column) {
  // Text that isn't a valid instant throws, which each_row reports under the row label when this
  // is called from its callback.
  return base::parse_rfc3339_strict(row.text(column));
}

}  // namespace

std::int64_t analytics_trace_count(SqliteBackend& backend, const CallerScope& scope,
                                   const TraceFilter& filter, TraceCount which) {
  // The clause brings its own WHERE keyword and numbers its values from ?1, so it goes straight
  // after the table name.
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  switch (which) {
    case TraceCount::kTraces:
      return single_count(backend, "count_traces",
                          "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events " + where.sql,
                          where.values, "n");
    case TraceCount::kOverrides:
      // Groups the events by trace and keeps the groups with at least one overridden event, so a
      // trace with three overrides still counts once.
      return single_count(backend, "count_overrides",
                          "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events " +
                              where.sql + " GROUP BY trace_id HAVING MAX(" + kOverriddenCase +
                              ") = 1 ) sub",
                          where.values, "n");
    case TraceCount::kIdentityChanges:
      break;
  }
  // A change is each distinct name beyond the first: three names give 2. With two arguments MAX is
  // SQLite's scalar function, and it lifts the -1 that comes from no names at all to 0. NULL names
  // are not counted.
  return single_count(
      backend, "count_identity_changes",
      "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events " + where.sql,
      where.values, "n");
}

// The three totals count events, not traces, and are independent of each other: one event can add
// to all of them.
AuditChainAggregate analytics_audit_chain(SqliteBackend& backend, const CallerScope& scope,
                                          const TraceFilter& filter) {
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  AuditChainAggregate out;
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
  // Gaps make sense only within one agent's sequence, since numbers of several agents would
  // interleave. Without an agent in the filter gap_count keeps its default. The appended AND also
  // needs the filter to have produced a WHERE.
  if (filter.agent_id_hash) {
    // LAG pairs each number with the next lower one. With 4, 5 and 9 only 9 exceeds its
    // predecessor plus one, so there is one gap, although three numbers are absent. Repeated
    // numbers make no gap, and the first row has no predecessor.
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

// Gives one value per matching event, so an agent appears as often as it has values; grouping is
// left to the caller.
std::vector<AgentValue> analytics_agent_values(SqliteBackend& backend, const CallerScope& scope,
                                               const std::string& domain, const TimeWindow& window,
                                               DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  // The key and the event type are spliced into the SQL text, not bound, so they must come from
  // metric_source and hold no quotes.
  const std::string value = "json_extract(payload, '$." + std::string(source.payload_key) + "')";
  std::vector<SqlValue> values{domain};
  append(values, window_values(window));
  // Taken once domain and window are in the list: its size of 3 is the offset for the predicate.
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<AgentValue> out;
  each_row(backend, "cross_agent_divergence",
           "SELECT agent_id_hash, agent_name, CAST(" + value +
               " AS REAL) AS value FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 "
               "AND ts < ?3 AND " +
               visible.sql + " AND event_type = '" + std::string(source.event_type) + "' AND " +
               value + " IS NOT NULL",
           values, [&](const RowReader& row) {
             const std::optional<double> v = row.optional_f64("value");
             // The SQL already drops NULL values; the check keeps the dereference valid should
             // that condition change.
             if (v) out.push_back({row.text("agent_id_hash"), row.optional_text("agent_name"), *v});
           });
  return out;
}

std::vector<AgentOverrides> analytics_agent_overrides(SqliteBackend& backend,
                                                      const CallerScope& scope,
                                                      const std::string& domain,
                                                      const TimeWindow& window,
                                                      const std::string& label) {
  std::vector<SqlValue> values{domain};
  append(values, window_values(window));
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<AgentOverrides> out;
  // The inner query reduces each agent's trace to a 0 or 1, the outer one sums these and counts
  // the traces. Two overridden events in one trace and none in another give 1 override in 2
  // traces. MIN picks one name and domain when an agent has several, passing over NULL.
  each_row(backend, label,
           "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
           "deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS trace_count "
           "FROM ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
           "AS deployment_domain, trace_id, MAX(" +
               kOverriddenCase +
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

// Reads both windows in one pass and flags each sample with the windows it falls in. Overlapping
// windows set both flags; where one window ends as the other starts, an event at that instant
// belongs only to the later one.
std::vector<DriftSample> analytics_drift_samples(SqliteBackend& backend, const CallerScope& scope,
                                                 const std::string& agent_id_hash,
                                                 const TimeWindow& baseline,
                                                 const TimeWindow& comparison,
                                                 DeviationMetric metric) {
  const MetricSource source = metric_source(metric);
  const std::string value = "json_extract(payload, '$." + std::string(source.payload_key) + "')";
  // The agent is ?1, the baseline ?2 and ?3, the comparison ?4 and ?5, so the visibility predicate
  // starts at ?6. The window numbers appear twice in the SQL but bind once.
  std::vector<SqlValue> values{agent_id_hash};
  append(values, window_values(baseline));
  append(values, window_values(comparison));
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::vector<DriftSample> out;
  each_row(backend, "temporal_drift",
           "SELECT (ts >= ?2 AND ts < ?3) AS in_base, (ts >= ?4 AND ts < ?5) AS in_comp, " + value +
               " AS v FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '" +
               std::string(source.event_type) + "' AND " + visible.sql + " AND " + value +
               " IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
           values, [&](const RowReader& row) {
             const std::optional<double> v = row.optional_f64("v");
             if (!v) return;
             out.push_back({row.int64("in_base") != 0, row.int64("in_comp") != 0, *v});
           });
  return out;
}

std::vector<CorpusTrace> analytics_corpus_traces(SqliteBackend& backend, const CallerScope& scope,
                                                 const TraceFilter& filter) {
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  std::vector<CorpusTrace> out;
  // Folds the events of a trace into one row. MAX skips NULL, so a member set on a single event is
  // found, and it stays empty only if no event has it. If events disagree, the greatest text wins.
  each_row(backend, "corpus_shape totals",
           "SELECT trace_id, MAX(task_id) AS task_id, MAX(agent_name) AS agent_name, "
           "MAX(agent_template) AS agent_template, MAX(deployment_region) AS deployment_region "
           "FROM trace_events " +
               where.sql + " GROUP BY trace_id",
           where.values, [&](const RowReader& row) {
             out.push_back({row.text("trace_id"), row.optional_text("task_id"),
                            row.optional_text("agent_name"), row.optional_text("agent_template"),
                            row.optional_text("deployment_region")});
           });
  return out;
}

std::vector<TraceModelCalls> analytics_corpus_models(SqliteBackend& backend,
                                                     const CallerScope& scope,
                                                     const TraceFilter& filter) {
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  std::vector<TraceModelCalls> out;
  // The filter picks traces through their events, then all the calls of those traces with a model
  // are counted. IN keeps the counts right where a join would multiply them: a trace with 3 events
  // and 2 calls still gives 2, not 6.
  each_row(backend, "corpus_shape model",
           "SELECT lc.trace_id AS trace_id, lc.model AS model, COUNT(*) AS n FROM "
           "trace_llm_calls lc WHERE lc.model IS NOT NULL AND lc.trace_id IN (SELECT trace_id "
           "FROM trace_events " +
               where.sql + ") GROUP BY lc.trace_id, lc.model",
           where.values, [&](const RowReader& row) {
             out.push_back({row.text("trace_id"), row.text("model"), row.int64("n")});
           });
  return out;
}

ScrubCounts analytics_scrub_counts(SqliteBackend& backend, const CallerScope& scope,
                                   const TimeWindow& window) {
  TraceFilter filter;
  // Only the window is set, so apart from it the caller's scope alone decides which events count.
  filter.time_window = window;
  const rq::SqlClause where = rq::trace_where_clause(filter, scope);
  ScrubCounts out;
  // A trace is scrubbed if one of its events is. MAX on the level compares text, so with mixed
  // levels 'generic' outranks 'full_traces', which outranks 'detailed'. A scrubbed trace with
  // another level or none counts only in the total, which can exceed the sum of the three.
  each_row(backend, "aggregate_scrub_stats",
           "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS "
           "trace_level FROM trace_events " +
               where.sql +
               " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed = 1) AS "
               "total_scrubbed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = "
               "'generic') AS c_generic, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = "
               "'detailed') AS c_detailed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level "
               "= 'full_traces') AS c_full FROM traces",
           where.values, [&](const RowReader& row) {
             out = {row.int64("total_scrubbed"), row.int64("c_generic"), row.int64("c_detailed"),
                    row.int64("c_full")};
           });
  return out;
}

// Lists the two ends of each gap with their times: numbers 4, 5 and 9 give one entry from 5 to 9.
// Only rows inside the window are compared, so a gap that crosses either edge of it isn't
// reported.
std::vector<HashChainGap> analytics_chain_gaps(SqliteBackend& backend,
                                               const std::string& agent_id_hash,
                                               const TimeWindow& window) {
  std::vector<SqlValue> values{agent_id_hash};
  append(values, window_values(window));
  std::vector<HashChainGap> out;
  each_row(backend, "hash_chain_gaps",
           "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, "
           "LAG(audit_sequence_number) OVER w AS prev_seq, LAG(ts) OVER w AS prev_ts FROM "
           "trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "
           "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) "
           "SELECT prev_seq, seq, prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > "
           "prev_seq + 1 ORDER BY seq ASC",
           values, [&](const RowReader& row) {
             out.push_back({agent_id_hash, row.int64("prev_seq"), row.int64("seq"),
                            instant_column(row, "prev_ts"), instant_column(row, "ts")});
           });
  return out;
}

namespace {

// "?,?,..." with one mark per hash, numbered after `offset`.
std::string in_list(std::size_t n, std::size_t offset) {
  std::string marks;
  // With no entries the list is empty and the SQL reads IN (), which SQLite accepts and which
  // matches nothing.
  for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
  return rq::number_placeholders(marks, offset);
}

// An hour bucket start b (whole seconds) lies at or after an instant t exactly when b lies at or
// after t rounded up to a whole second; the bound binds in the buckets' own text form.
std::string bucket_bound(base::Instant t) {
  // For 10:00:00.5 the bound is 10:00:01, so the 10:00 bucket falls before it and the 11:00 one
  // after. With the fraction left in, '.' sorts before 'Z' as text and the 10:00 bucket would
  // wrongly pass as later.
  return base::format_rfc3339(base::Instant{t.seconds + (t.nanos > 0 ? 1 : 0), 0});
}

// strftime converts an offset to UTC before cutting to the hour, so 14:37:12+02:00 falls in the
// 12:00:00Z bucket. The refresh selects and filters by this one expression, so the two can't drift
// apart.
constexpr std::string_view kBucket = "strftime('%Y-%m-%dT%H:00:00Z', ts)";

}  // namespace

std::optional<base::Instant> analytics_ingest_watermark(SqliteBackend& backend,
                                                        const CallerScope& scope,
                                                        const std::vector<std::string>& hashes) {
  // No hashes means no watermark, answered without a query.
  if (hashes.empty()) return std::nullopt;
  std::vector<SqlValue> values(hashes.begin(), hashes.end());
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  std::optional<base::Instant> out;
  each_row(backend, "scoring_ingest_watermark",
           "SELECT MAX(ts) AS w FROM trace_events WHERE agent_id_hash IN (" +
               in_list(hashes.size(), 0) + ") AND " + visible.sql,
           values, [&](const RowReader& row) {
             // MAX over no rows still returns a row, holding NULL, so having no visible events
             // leaves the result empty.
             if (const std::optional<std::string> w = row.optional_text("w")) {
               out = base::parse_rfc3339_strict(*w);
             }
           });
  return out;
}

std::vector<TraceFold> analytics_agent_traces(SqliteBackend& backend, const CallerScope& scope,
                                              const std::string& agent_id_hash,
                                              const TimeWindow& window) {
  std::vector<SqlValue> values{agent_id_hash};
  append(values, window_values(window));
  const rq::SqlClause visible = scope_after(scope, values.size());
  append(values, visible.values);
  // Builds a flag that is 1 when some event of the type holds the given value. JSON false reads as
  // 0, so asking for "0" finds an explicit false only; a missing member reads as NULL and leaves
  // the flag at 0. All three arguments go into the SQL as they are.
  const auto member = [](std::string_view type, std::string_view key, std::string_view value) {
    return "MAX(CASE WHEN event_type = '" + std::string(type) + "' AND json_extract(payload, '$." +
           std::string(key) + "') = " + std::string(value) + " THEN 1 ELSE 0 END)";
  };
  std::vector<TraceFold> out;
  // Folds each trace into one row. IS NOT NULL gives 0 or 1, so its MAX tells whether some event
  // had a sequence number or signature.
  each_row(backend, "aggregate_scoring_factors main",
           "SELECT trace_id, MIN(agent_name) AS agent_name, MIN(ts) AS first_ts, MAX(ts) AS "
           "last_ts, MAX(" +
               kOverriddenCase +
               ") AS overridden, MAX(audit_sequence_number IS NOT NULL) AS has_seq, "
               "MAX(audit_signature IS NOT NULL) AS has_sig, " +
               member("CONSCIENCE_RESULT", "conscience_passed", "0") + " AS conscience_failed, " +
               member("ACTION_RESULT", "success", "1") + " AS action_ok, " +
               member("CONSCIENCE_RESULT", "coherence_passed", "0") +
               " AS incoherent FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < "
               "?3 AND " +
               visible.sql + " GROUP BY trace_id ORDER BY first_ts, trace_id",
           values, [&](const RowReader& row) {
             // The values follow the member order of TraceFold. The last is inverted: it is true
             // unless an event explicitly failed the coherence check, so a trace without such a
             // check also gets true.
             out.push_back({row.text("trace_id"), row.optional_text("agent_name"),
                            instant_column(row, "first_ts"), instant_column(row, "last_ts"),
                            row.int64("overridden") != 0, row.int64("has_seq") != 0,
                            row.int64("has_sig") != 0, row.int64("conscience_failed") != 0,
                            row.int64("action_ok") != 0, row.int64("incoherent") == 0});
           });
  // Text order of ts is its time order only within one offset form; order by instant.
  std::stable_sort(out.begin(), out.end(), [](const TraceFold& a, const TraceFold& b) {
    // The trace id breaks ties between equal instants, and as the query gives one row per trace
    // the order is fully determined.
    return a.first_at != b.first_at ? a.first_at < b.first_at : a.trace_id < b.trace_id;
  });
  return out;
}

// Brings the hourly rollup up to date in one writer transaction: read the watermark, recompute the
// buckets from its hour on, then advance it. The new counts and the new watermark are committed
// together, so a failure can't leave the watermark ahead of the counts.
void analytics_refresh_rollup(SqliteBackend& backend) {
  const auto step = [](std::string_view label, auto&& fn) {
    try {
      return fn();
    } catch (const std::exception& error) {
      throw ReadError::backend(std::string(label) + ": " + error.what());
    }
  };
  backend.run_writer_task([&](Connection& writer) {
    // Held outside the step so that the transaction spans all the work below, while a failure to
    // begin it still gets its own label.
    std::optional<store::sqlite::Transaction> tx;
    step("rollup refresh begin", [&] { tx.emplace(writer); });
    const std::optional<std::string> watermark = step("rollup watermark read", [&] {
      Statement read = writer.prepare(
          "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1");
      // A missing row and a NULL watermark both give an empty value.
      return read.step() ? read.column_optional_text(0) : std::nullopt;
    });
    step("rollup upsert", [&] {
      // Buckets from the watermark's hour on are counted afresh and replaced, not added to: a
      // watermark of 10:37 recomputes all of 10:00. Adding would count a trace with events on both
      // sides of 10:37 twice. The conflict target folds NULL to '' because SQLite's unique indexes
      // treat NULLs as distinct; it must match the index's expressions exactly.
      Statement upsert = writer.prepare(
          "INSERT INTO trace_events_factor_rollup_1h (bucket_start, agent_id_hash, "
          "deployment_domain, cohort_scope, cohort_target_id, trace_count, override_trace_count, "
          "audit_seq_trace_count, audit_sig_trace_count) SELECT " +
          std::string(kBucket) +
          " AS b, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(DISTINCT "
          "trace_id), COUNT(DISTINCT CASE WHEN " +
          std::string(kOverriddenTest) +
          " THEN trace_id END), COUNT(DISTINCT CASE WHEN audit_sequence_number IS NOT NULL THEN "
          "trace_id END), COUNT(DISTINCT CASE WHEN audit_signature IS NOT NULL THEN trace_id END) "
          "FROM trace_events WHERE cohort_scope NOT IN ('self', 'family') AND (?1 IS NULL OR " +
          std::string(kBucket) +
          " >= strftime('%Y-%m-%dT%H:00:00Z', ?1)) GROUP BY b, "
          "agent_id_hash, deployment_domain, cohort_scope, cohort_target_id ON CONFLICT "
          "(bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
          "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET trace_count "
          "= excluded.trace_count, override_trace_count = excluded.override_trace_count, "
          "audit_seq_trace_count = excluded.audit_seq_trace_count, audit_sig_trace_count = "
          "excluded.audit_sig_trace_count");
      // An empty watermark binds as NULL, which makes the ?1 IS NULL branch true and recomputes
      // every bucket.
      upsert.bind(1, watermark);
      upsert.run();
    });
    step("rollup watermark advance", [&] {
      // Runs after the upsert, which needs the old watermark, and in the same transaction, so both
      // see the same events. With no events MAX is NULL and the old value stays. The maximum also
      // covers events in the scopes the rollup leaves out.
      writer
          .prepare(
              "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT "
              "COALESCE(MAX(ts), last_refreshed_ts) FROM trace_events) WHERE id = 1")
          .run();
    });
    step("rollup refresh commit", [&] { tx->commit(); });
  });
}

std::map<std::string, RollupSums> analytics_rollup_sums(SqliteBackend& backend,
                                                        const std::vector<std::string>& hashes,
                                                        const TimeWindow& window) {
  std::vector<SqlValue> values(hashes.begin(), hashes.end());
  // Taken before the bounds are added: with two hashes these are ?1 and ?2, and the bounds become
  // ?3 and ?4.
  const std::size_t n = values.size();
  values.push_back(bucket_bound(window.since));
  values.push_back(bucket_bound(window.until));
  std::map<std::string, RollupSums> out;
  // Whole buckets are taken by their start. A window from 10:30 to 12:30 covers the 11:00 and
  // 12:00 buckets in full and leaves out 10:00. The sums add hourly counts, so a trace with events
  // in two hours adds 1 in each.
  each_row(backend, "rollup batch",
           "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS "
           "override_trace_count, SUM(audit_seq_trace_count) AS audit_seq_trace_count, "
           "SUM(audit_sig_trace_count) AS audit_sig_trace_count FROM "
           "trace_events_factor_rollup_1h WHERE agent_id_hash IN (" +
               in_list(n, 0) + ") AND bucket_start >= ?" + std::to_string(n + 1) +
               " AND bucket_start < ?" + std::to_string(n + 2) +
               " AND cohort_scope IN ('species', 'biosphere', 'federation') GROUP BY "
               "agent_id_hash",
           values, [&](const RowReader& row) {
             // GROUP BY gives one row per agent, so no entry is overwritten. An agent without
             // matching buckets is absent from the map, not present with zeros.
             out[row.text("agent_id_hash")] =
                 RollupSums{row.int64("trace_count"), row.int64("override_trace_count"),
                            row.int64("audit_seq_trace_count"), row.int64("audit_sig_trace_count")};
           });
  return out;
}

// SQLite's migrations always create the rollup table.
bool analytics_rollup_present(SqliteBackend&) { return true; }

std::unique_ptr<trace::TraceAnalytics> make_trace_analytics(
    std::shared_ptr<SqliteBackend> backend) {
  // The result takes over the caller's share of the backend, moved in without another reference
  // count.
  return std::make_unique<trace::TraceAnalyticsOver<SqliteBackend>>(std::move(backend));
}

}  // namespace fenra::store::sqlite
