#pragma once

// What each store runs for the analytics over the stored trace events: the statements, their
// bound values and the decoding of their rows. The statistics over what they return (z-scores,
// drift, rates) are the engine's, computed once so both stores give the same answer.
//
// Every operation holds one connection of its store for its statements and throws
// read_query::ReadError kind backend "<step>: <cause>" on a failure.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::trace {

using read_query::CallerScope;
using read_query::TimeWindow;
using read_query::TraceFilter;

// Counts of the matching events' audit-chain columns; gap_count is 0 unless the filter names
// one agent (a chain is per agent).
struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};

// In this order; the order is the metrics' internal number.
enum class DeviationMetric : std::uint8_t {
  CsdmaPlausibility,
  DsdmaDomainAlignment,
  IdmaKEff,
  IdmaCorrelationRisk,
  ConscienceOverrideRate,
};
inline constexpr std::array<std::string_view, 5> kDeviationMetricWords = {
    "csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk",
    "conscience_override_rate"};

// The event type and payload key a metric reads. The override rate reads CONSCIENCE_RESULT's
// action_was_overridden per trace instead of averaging a number.
struct MetricSource {
  std::string_view event_type;
  std::string_view payload_key;
};
MetricSource metric_source(DeviationMetric metric) noexcept;

struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  base::Instant gap_start_ts;
  base::Instant gap_end_ts;
};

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

class TraceAnalytics {
 public:
  virtual ~TraceAnalytics() = default;

  virtual std::int64_t trace_count(const CallerScope& scope, const TraceFilter& filter,
                                   TraceCount which) const = 0;
  virtual AuditChainAggregate audit_chain(const CallerScope& scope,
                                          const TraceFilter& filter) const = 0;
  // Each value alone: the means are folded once, in analytics.cpp, so both stores agree to the
  // last bit (their own AVG sums in orders of their own).
  virtual std::vector<AgentValue> agent_values(const CallerScope& scope, const std::string& domain,
                                               const TimeWindow& window,
                                               DeviationMetric metric) const = 0;
  // `label` heads the failure texts ("cross_agent_divergence override", ...).
  virtual std::vector<AgentOverrides> agent_overrides(const CallerScope& scope,
                                                      const std::string& domain,
                                                      const TimeWindow& window,
                                                      const std::string& label) const = 0;
  virtual std::vector<DriftSample> drift_samples(const CallerScope& scope,
                                                 const std::string& agent_id_hash,
                                                 const TimeWindow& baseline,
                                                 const TimeWindow& comparison,
                                                 DeviationMetric metric) const = 0;
  virtual std::vector<HashChainGap> chain_gaps(const std::string& agent_id_hash,
                                               const TimeWindow& window) const = 0;
  virtual ScrubCounts scrub_counts(const CallerScope& scope, const TimeWindow& window) const = 0;
  virtual std::vector<CorpusTrace> corpus_traces(const CallerScope& scope,
                                                 const TraceFilter& filter) const = 0;
  virtual std::vector<TraceModelCalls> corpus_models(const CallerScope& scope,
                                                     const TraceFilter& filter) const = 0;
  // The newest ts among the agents' visible events; none without one.
  virtual std::optional<base::Instant> ingest_watermark(
      const CallerScope& scope, const std::vector<std::string>& hashes) const = 0;
  // The agent's traces in the window, ordered by first event then trace_id.
  virtual std::vector<TraceFold> agent_traces(const CallerScope& scope,
                                              const std::string& agent_id_hash,
                                              const TimeWindow& window) const = 0;

  // The hourly rollup. refresh_rollup brings it up to date in one transaction: every hour from
  // the refresh watermark's hour on (all hours the first time; on PostgreSQL from the hour
  // before the watermark's, under the refresh lock) is recomputed whole from the events of the
  // cohorts other than self and family, then the watermark moves to the newest ts.
  virtual void refresh_rollup() const = 0;
  // Per requested agent with rollup rows: the sums over the hours that start in the window, the
  // broad cohorts only.
  virtual std::map<std::string, RollupSums> rollup_sums(const std::vector<std::string>& hashes,
                                                        const TimeWindow& window) const = 0;
  // Whether the schema carries the rollup table (SQLite's always does, without a statement).
  virtual bool rollup_present() const = 0;
};

}  // namespace fenra::store::trace
