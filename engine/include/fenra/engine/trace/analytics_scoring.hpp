#pragma once

// The scoring-factor aggregates: one agent's bundle of factors over one window of its stored
// trace events (trace and override counts, name changes, audit-chain completeness, recoveries
// after overrides, drift from a baseline, unsafe actions, the coherence series), for one agent
// or a batch of them.
//
// The batch read keeps a result cache per engine open (cache/read_cache.hpp, 30 seconds per
// entry): a request of the same agents in any order, the same window buckets, baseline and
// caller scope, with no newer admitted event of those agents, is answered from it in its own
// request order (cache_hit true, the first building's evaluated_at_unix_ms). An
// unauthenticated request of two or more agents without a baseline is answered from the hourly
// rollup, brought up to date first, on both stores (a PostgreSQL schema without the rollup table
// computes from the events).
//
// Threads: any caller thread; the cache has one mutex, held only for a lookup or an insert.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/trace/analytics.hpp"

namespace fenra::engine::analytics {

struct RecoveryEvent {
  std::string override_trace_id;
  base::Instant override_at;  // the overridden trace's last event
  std::string recovery_trace_id;
  base::Instant recovery_at;  // the next trace's first event
  double recovery_latency_seconds = 0.0;
};

struct CoherenceDecayPoint {
  base::Instant at;  // the bucket's start
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0.0;
};

struct ScoringFactorAggregate {
  std::string agent_id_hash;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;  // newest override first, at most 50
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;  // never computed: always null
  double unsafe_action_rate = 0.0;
  std::vector<CoherenceDecayPoint> coherence_decay_series;  // oldest bucket first
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

// One aggregate per requested hash, in request order (repeats kept), as the batch read gives
// them. Read failures are ReadError kind backend.
std::vector<ScoringFactorAggregate> batch_scoring_read(const EngineParts& parts,
                                                       const CallerScope& scope,
                                                       const std::vector<std::string>& hashes,
                                                       const TimeWindow& window,
                                                       const std::optional<TimeWindow>& baseline);

// A JSON array of strings (only white space after it); throws the reader's error.
std::vector<std::string> read_agent_hashes(std::string_view json_text);

// The bucket length of a window's coherence series: max(floor(max(S, 1) / 24), 60) seconds,
// S the window's length in whole seconds.
std::int64_t coherence_bucket_seconds(const TimeWindow& window);

// Compact JSON: one aggregate ("ScoringFactorAggregate encode: {}" on failure) or the array
// ("ScoringFactorAggregate[] encode: {}").
std::string write_json(const ScoringFactorAggregate& aggregate);
std::string write_json(const std::vector<ScoringFactorAggregate>& aggregates);

}  // namespace fenra::engine::analytics

namespace fenra::codecs {

template <>
inline constexpr auto fields<an::RecoveryEvent> = table<an::RecoveryEvent>(
    "RecoveryEvent", required("override_trace_id", &an::RecoveryEvent::override_trace_id),
    required("override_at", &an::RecoveryEvent::override_at),
    required("recovery_trace_id", &an::RecoveryEvent::recovery_trace_id),
    required("recovery_at", &an::RecoveryEvent::recovery_at),
    required("recovery_latency_seconds", &an::RecoveryEvent::recovery_latency_seconds));

template <>
inline constexpr auto fields<an::CoherenceDecayPoint> = table<an::CoherenceDecayPoint>(
    "CoherenceDecayPoint", required("at", &an::CoherenceDecayPoint::at),
    required("coherence_passed_count", &an::CoherenceDecayPoint::coherence_passed_count),
    required("trace_count", &an::CoherenceDecayPoint::trace_count),
    required("coherence_pass_rate", &an::CoherenceDecayPoint::coherence_pass_rate));

template <>
inline constexpr auto fields<an::ScoringFactorAggregate> = table<an::ScoringFactorAggregate>(
    "ScoringFactorAggregate", required("agent_id_hash", &an::ScoringFactorAggregate::agent_id_hash),
    required("window", &an::ScoringFactorAggregate::window),
    required("trace_count", &an::ScoringFactorAggregate::trace_count),
    required("identity_changes", &an::ScoringFactorAggregate::identity_changes),
    required("conscience_overrides", &an::ScoringFactorAggregate::conscience_overrides),
    required("audit_chain_total", &an::ScoringFactorAggregate::audit_chain_total),
    required("audit_chain_gaps", &an::ScoringFactorAggregate::audit_chain_gaps),
    required("audit_signed_total", &an::ScoringFactorAggregate::audit_signed_total),
    required("recovery_events", &an::ScoringFactorAggregate::recovery_events),
    optional_null("drift_z_score", &an::ScoringFactorAggregate::drift_z_score),
    optional_null("calibration_error", &an::ScoringFactorAggregate::calibration_error),
    required("unsafe_action_rate", &an::ScoringFactorAggregate::unsafe_action_rate),
    required("coherence_decay_series", &an::ScoringFactorAggregate::coherence_decay_series),
    required("evaluated_at_unix_ms", &an::ScoringFactorAggregate::evaluated_at_unix_ms),
    required("cache_hit", &an::ScoringFactorAggregate::cache_hit));

}  // namespace fenra::codecs
