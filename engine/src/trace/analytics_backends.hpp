#pragma once

// What each store backend reads for the analytics (analytics.hpp): the statements, their bound
// values and the decoding of their rows. The statistics over what they return (z-scores,
// drift, rates) are computed once, in analytics.cpp, so both backends give the same answer.
//
// Every function holds one connection of its backend for its statements and throws
// read_query::ReadError kind backend "<step>: <cause>" on a failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/analytics_scoring.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PostgresBackend;
}

namespace fenra::engine::analytics {

enum class TraceCount { kTraces, kOverrides, kIdentityChanges };

// One counted (non-null) value of a numeric metric and the agent of its event.
struct AgentValue {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double value = 0.0;
};

// One agent's traces of a domain's window and how many of them were overridden.
struct AgentOverrides {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
};

// One value of a metric and the windows its event lies in.
struct DriftSample {
  bool in_baseline = false;
  bool in_comparison = false;
  double value = 0.0;
};

// One trace of an agent's window, folded from the events the caller may see.
struct TraceFold {
  std::string trace_id;
  std::optional<std::string> agent_name;  // the smallest among its events
  base::Instant first_at;
  base::Instant last_at;
  bool overridden = false;  // a CONSCIENCE_RESULT with action_was_overridden true
  bool has_audit_sequence = false;
  bool has_audit_signature = false;
  bool conscience_failed = false;  // a CONSCIENCE_RESULT with conscience_passed false
  bool action_succeeded = false;   // an ACTION_RESULT with success true
  bool coherent = true;            // no CONSCIENCE_RESULT with coherence_passed false
};

// One agent's sums over the hourly rollup.
struct RollupSums {
  std::int64_t trace_count = 0;
  std::int64_t override_trace_count = 0;
  std::int64_t audit_seq_trace_count = 0;
  std::int64_t audit_sig_trace_count = 0;
};

// The scrubbed traces of a window: all, and those of each trace level.
struct ScrubCounts {
  std::int64_t total = 0;
  std::int64_t generic = 0;
  std::int64_t detailed = 0;
  std::int64_t full_traces = 0;
};

// One visible trace of a corpus shape: the greatest of its events' values.
struct CorpusTrace {
  std::string trace_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_region;
};

// How many LLM calls of one of those traces named one model.
struct TraceModelCalls {
  std::string trace_id;
  std::string model;
  std::int64_t calls = 0;
};

// The drift rows of temporal_drift, before they are written.
std::vector<TemporalDriftRow> drift_rows(const EngineParts& parts, const CallerScope& scope,
                                         const std::string& agent_id_hash,
                                         const TimeWindow& baseline, const TimeWindow& comparison);

// The reads each backend runs, one overload per backend; on_store picks the engine's.
namespace reads {

#define FENRA_ANALYTICS_READS(Backend)                                                             \
  std::int64_t trace_count(Backend& backend, const CallerScope& scope, const TraceFilter& filter,  \
                           TraceCount which);                                                      \
  AuditChainAggregate audit_chain(Backend& backend, const CallerScope& scope,                      \
                                  const TraceFilter& filter);                                      \
  /* Each value alone: the means are folded once, in analytics.cpp, so both stores agree to the */ \
  /* last bit (their own AVG sums in orders of their own). */                                      \
  std::vector<AgentValue> agent_values(Backend& backend, const CallerScope& scope,                 \
                                       const std::string& domain, const TimeWindow& window,        \
                                       DeviationMetric metric);                                    \
  /* `label` heads the failure texts ("cross_agent_divergence override", ...). */                  \
  std::vector<AgentOverrides> agent_overrides(Backend& backend, const CallerScope& scope,          \
                                              const std::string& domain, const TimeWindow& window, \
                                              const std::string& label);                           \
  std::vector<DriftSample> drift_samples(                                                          \
      Backend& backend, const CallerScope& scope, const std::string& agent_id_hash,                \
      const TimeWindow& baseline, const TimeWindow& comparison, DeviationMetric metric);           \
  std::vector<HashChainGap> chain_gaps(Backend& backend, const std::string& agent_id_hash,         \
                                       const TimeWindow& window);                                  \
  ScrubCounts scrub_counts(Backend& backend, const CallerScope& scope, const TimeWindow& window);  \
  std::vector<CorpusTrace> corpus_traces(Backend& backend, const CallerScope& scope,               \
                                         const TraceFilter& filter);                               \
  std::vector<TraceModelCalls> corpus_models(Backend& backend, const CallerScope& scope,           \
                                             const TraceFilter& filter);                           \
  /* The newest ts among the agents' visible events; none without one. */                          \
  std::optional<base::Instant> ingest_watermark(Backend& backend, const CallerScope& scope,        \
                                                const std::vector<std::string>& hashes);           \
  /* The agent's traces in the window, ordered by first event then trace_id. */                    \
  std::vector<TraceFold> agent_traces(Backend& backend, const CallerScope& scope,                  \
                                      const std::string& agent_id_hash, const TimeWindow& window);

FENRA_ANALYTICS_READS(store::sqlite::SqliteBackend)
FENRA_ANALYTICS_READS(store::postgres::PostgresBackend)
#undef FENRA_ANALYTICS_READS

// The hourly rollup. refresh_rollup brings it up to date in one transaction: every hour from
// the refresh watermark's hour on (all hours the first time; on PostgreSQL from the hour before
// the watermark's, under the refresh lock) is recomputed whole from the events of the cohorts
// other than self and family, then the watermark moves to the newest ts.
void refresh_rollup(store::sqlite::SqliteBackend& backend);
void refresh_rollup(store::postgres::PostgresBackend& backend);
// Per requested agent with rollup rows: the sums over the hours that start in the window, the
// broad cohorts only.
std::map<std::string, RollupSums> rollup_sums(store::sqlite::SqliteBackend& backend,
                                              const std::vector<std::string>& hashes,
                                              const TimeWindow& window);
std::map<std::string, RollupSums> rollup_sums(store::postgres::PostgresBackend& backend,
                                              const std::vector<std::string>& hashes,
                                              const TimeWindow& window);
// Whether the PostgreSQL schema carries the rollup table (SQLite's always does).
bool rollup_present(store::postgres::PostgresBackend& backend);

}  // namespace reads

// Runs `read` on the engine's one store backend.
template <typename Read>
auto on_store(const EngineParts& parts, Read&& read) {
  if (store::sqlite::backend_of(parts.backend)) return read(*store::sqlite::backend_of(parts.backend));
  return read(*store::postgres::backend_of(parts.backend));
}

}  // namespace fenra::engine::analytics
