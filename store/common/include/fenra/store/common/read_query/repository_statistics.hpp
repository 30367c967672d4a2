#pragma once

// Repository statistics: the rollup of the trace corpus over a window. Each relational store
// reads one aggregate row per trace (RepositoryTraceRow) with its own grouped statement; the
// statistics over those rows are computed here, once, so SQLite and PostgreSQL give the same
// figures to the last bit (the finite values of each score are summed and sorted in one order).
//
// Plain values and pure functions: no I/O, nothing cached, callable from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::read_query {

// What part of the corpus the statistics cover: the half-open window on the event time, then
// the lists that narrow it (an empty list sets no restriction) and the fragile-only switch.
struct RepositoryFilter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;
  bool fragility_only = false;

  bool operator==(const RepositoryFilter&) const = default;
};

// One trace's aggregates over its events that passed the filter; a field is absent when no such
// event fed it (or the store could not read it as its type).
struct RepositoryTraceRow {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;  // mean over the trace's DMA_RESULTS events
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;  // false when any conscience result failed
  std::optional<bool> action_was_overridden;  // true when any overrode the action
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;
};

struct ScoreDistribution {
  double mean = 0.0;
  double std_dev = 0.0;  // population deviation; "std" in the JSON form
  double p50 = 0.0;  // nearest rank
  double p95 = 0.0;
  std::uint64_t sample_count = 0;
};

struct CheckStats {
  double pass_rate = 0.0;
  std::uint64_t sample_count = 0;
};

struct DomainStats {
  std::string domain;
  std::uint64_t traces = 0;
  double avg_plausibility = 0.0;
  double avg_alignment = 0.0;
  std::uint64_t sample_count = 0;
};

struct RepositoryTotals {
  std::uint64_t traces = 0;
  std::uint64_t agents = 0;
  std::uint64_t domains = 0;
};

struct RepositoryScores {
  ScoreDistribution plausibility;
  ScoreDistribution alignment;
};

struct ConscienceStats {
  double pass_rate = 0.0;
  double override_rate = 0.0;
  std::map<std::string, CheckStats> by_check;  // always the four checks
  std::uint64_t sample_count = 0;
};

struct ActionStats {
  std::map<std::string, double> distribution;  // lower-cased action -> share
  double success_rate = 0.0;
  std::uint64_t sample_count = 0;
};

struct FragilityStats {
  double fragile_trace_rate = 0.0;
  std::map<std::string, double> phase_distribution;  // lower-cased phase -> share
  std::uint64_t sample_count = 0;
};

struct RepositoryStatistics {
  TimeWindow period;
  RepositoryTotals totals;
  RepositoryScores scores;
  ConscienceStats conscience;
  ActionStats actions;
  FragilityStats fragility;
  std::vector<DomainStats> by_domain;  // ascending by domain
  std::uint64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

// The statistics of `rows` (in any order: the figures do not depend on it) over `window`.
RepositoryStatistics compute_repository_statistics(const TimeWindow& window,
                                                   const std::vector<RepositoryTraceRow>& rows,
                                                   std::int64_t evaluated_at_unix_ms,
                                                   bool cache_hit);

// What an entry of these statistics is charged in the read cache's byte budget.
std::uint64_t repository_statistics_weight(const RepositoryStatistics& statistics);

}  // namespace fenra::store::read_query
