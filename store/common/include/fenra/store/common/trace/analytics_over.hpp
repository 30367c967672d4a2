/*
 * Adapts a storage backend to the TraceAnalytics interface, so callers work through virtual calls
 * while the queries stay in free functions chosen at compile time by the backend's type. A call
 * passes its arguments on unchanged, with the held backend put first, and hands back whatever that
 * function returns. Nothing is checked, cached, locked or caught here, so errors and thread safety
 * are those of the backend's functions.
 */
#pragma once

// TraceAnalytics over one backend's analytics statements: each operation runs the backend's
// free function of the same name prefixed "analytics_" (found next to the backend type, so each
// store writes only its statements), on the backend the object holds.

#include <memory>
#include <utility>

#include "fenra/store/trace_analytics.hpp"

namespace fenra::store::trace {

// The calls are unqualified and their first argument depends on Backend, so argument-dependent
// lookup finds them at instantiation. The functions must therefore be declared in a namespace
// associated with Backend, before the point of instantiation. As the operations are virtual,
// constructing an object generally needs all of them to compile, even those no caller uses.
template <typename Backend>
class TraceAnalyticsOver final : public TraceAnalytics {
 public:
  // The pointer must not be null: it is stored as given and each operation dereferences it.
  explicit TraceAnalyticsOver(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  std::int64_t trace_count(const CallerScope& scope, const TraceFilter& filter,
                           TraceCount which) const override {
    return analytics_trace_count(*backend_, scope, filter, which);
  }
  AuditChainAggregate audit_chain(const CallerScope& scope,
                                  const TraceFilter& filter) const override {
    return analytics_audit_chain(*backend_, scope, filter);
  }
  std::vector<AgentValue> agent_values(const CallerScope& scope, const std::string& domain,
                                       const TimeWindow& window,
                                       DeviationMetric metric) const override {
    return analytics_agent_values(*backend_, scope, domain, window, metric);
  }
  std::vector<AgentOverrides> agent_overrides(const CallerScope& scope, const std::string& domain,
                                              const TimeWindow& window,
                                              const std::string& label) const override {
    return analytics_agent_overrides(*backend_, scope, domain, window, label);
  }
  // baseline and comparison have the same type, so swapping them here would still compile; their
  // order must match the backend function's.
  std::vector<DriftSample> drift_samples(const CallerScope& scope,
                                         const std::string& agent_id_hash,
                                         const TimeWindow& baseline, const TimeWindow& comparison,
                                         DeviationMetric metric) const override {
    return analytics_drift_samples(*backend_, scope, agent_id_hash, baseline, comparison, metric);
  }
  // Takes no CallerScope, so the backend function sees only the hash and the window.
  std::vector<HashChainGap> chain_gaps(const std::string& agent_id_hash,
                                       const TimeWindow& window) const override {
    return analytics_chain_gaps(*backend_, agent_id_hash, window);
  }
  ScrubCounts scrub_counts(const CallerScope& scope, const TimeWindow& window) const override {
    return analytics_scrub_counts(*backend_, scope, window);
  }
  std::vector<CorpusTrace> corpus_traces(const CallerScope& scope,
                                         const TraceFilter& filter) const override {
    return analytics_corpus_traces(*backend_, scope, filter);
  }
  std::vector<TraceModelCalls> corpus_models(const CallerScope& scope,
                                             const TraceFilter& filter) const override {
    return analytics_corpus_models(*backend_, scope, filter);
  }
  std::optional<base::Instant> ingest_watermark(
      const CallerScope& scope, const std::vector<std::string>& hashes) const override {
    return analytics_ingest_watermark(*backend_, scope, hashes);
  }
  std::vector<TraceFold> agent_traces(const CallerScope& scope, const std::string& agent_id_hash,
                                      const TimeWindow& window) const override {
    return analytics_agent_traces(*backend_, scope, agent_id_hash, window);
  }
  // Can be const because constness stops at the shared_ptr: *backend_ is still a non-const
  // Backend&, which the function may modify.
  void refresh_rollup() const override { analytics_refresh_rollup(*backend_); }
  std::map<std::string, RollupSums> rollup_sums(const std::vector<std::string>& hashes,
                                                const TimeWindow& window) const override {
    return analytics_rollup_sums(*backend_, hashes, window);
  }
  bool rollup_present() const override { return analytics_rollup_present(*backend_); }

 private:
  // Shared ownership keeps the backend alive at least as long as this object.
  std::shared_ptr<Backend> backend_;
};

}  // namespace fenra::store::trace
