// The scoring-factor aggregates (analytics_scoring.hpp): the batch read with its result cache,
// the rollup path and the per-agent computation from the folded traces.

#include "fenra/engine/trace/analytics_scoring.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/engine.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::analytics {

namespace {

// Applied after the recoveries are sorted newest first, so the oldest ones are dropped.
constexpr std::size_t kMaxRecoveryEvents = 50;
// The part below a millisecond is cut off, not rounded: 12 s and 345,678,901 ns give 12,345.
std::int64_t unix_ms(base::Instant t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// Subtracts before converting to double, because the full nanosecond counts are too large for a
// double to hold exactly. The result is negative when `to` is the earlier instant.
double seconds_between(base::Instant from, base::Instant to) {
  return static_cast<double>(to.unix_nanos() - from.unix_nanos()) / 1e9;
}

// C++ division rounds toward zero, which would put instants just before and just after the epoch
// into the same bucket. For -61 and 60 the quotient is -1 with a remainder, so this returns -2;
// for -120 and 60 it stays -2. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ---- the result cache ---------------------------------------------------------------------

// The cache's own figure for an answer: fixed record sizes plus the texts and nested lists.
std::uint64_t estimated_size(const std::vector<ScoringFactorAggregate>& aggregates) {
  // One aggregate with a 64-character hash, 2 recoveries and 24 series points comes to 24 + 200 +
  // 64 + 288 + 960 = 1536. The texts inside a recovery are covered by its fixed 144.
  std::uint64_t size = 24;
  for (const auto& a : aggregates) {
    size += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() +
            40 * a.coherence_decay_series.size();
  }
  return size;
}

cache::MillisWindow millis(const TimeWindow& w) {
  return {cache::unix_millis(w.since), cache::unix_millis(w.until)};
}

// The aggregates in the order of the request: a hash without an aggregate, or asked a second
// time, adds nothing.
std::vector<ScoringFactorAggregate> order_as_requested(
    std::vector<ScoringFactorAggregate> aggregates, const std::vector<std::string>& hashes) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < aggregates.size(); ++i) index.emplace(aggregates[i].agent_id_hash, i);
  std::vector<ScoringFactorAggregate> out;
  for (const std::string& hash : hashes) {
    auto it = index.find(hash);
    if (it == index.end()) continue;
    out.push_back(std::move(aggregates[it->second]));
    // The aggregate has been moved out, so its entry must go: a second request for the hash would
    // otherwise return an emptied one. For hashes b, a, b the result is b, a.
    index.erase(it);
  }
  return out;
}

// ---- the two ways of building ----------------------------------------------------------------

ScoringFactorAggregate empty_aggregate(const std::string& hash, const TimeWindow& window,
                                       std::int64_t evaluated_at) {
  ScoringFactorAggregate a;
  a.agent_id_hash = hash;
  a.window = window;
  a.evaluated_at_unix_ms = evaluated_at;
  return a;
}

// The aggregate of one agent from its traces, gap count and drift.
ScoringFactorAggregate fold_agent(const EngineParts& parts, const CallerScope& scope,
                                  const std::string& hash, const TimeWindow& window,
                                  const std::optional<TimeWindow>& baseline) {
  const std::vector<TraceFold> traces =
      on_store(parts, [&](auto& b) { return b.agent_traces(scope, hash, window); });
  // Setting the agent hash is what makes audit_chain compute the gap count. Only that count is
  // used from its answer, since its totals count events while the totals below count traces.
  TraceFilter chain;
  chain.agent_id_hash = hash;
  chain.time_window = window;
  const AuditChainAggregate audit =
      on_store(parts, [&](auto& b) { return b.audit_chain(scope, chain); });

  // The evaluation time starts as 0 and is set at the end, once all reads are done.
  ScoringFactorAggregate a = empty_aggregate(hash, window, 0);
  a.trace_count = static_cast<std::int64_t>(traces.size());
  a.audit_chain_gaps = audit.gap_count;
  std::set<std::string> names;
  std::int64_t unsafe = 0;
  for (const TraceFold& t : traces) {
    if (t.agent_name) names.insert(*t.agent_name);
    a.conscience_overrides += t.overridden;
    a.audit_chain_total += t.has_audit_sequence;
    a.audit_signed_total += t.has_audit_signature;
    // Both flags must be set on the same trace: a failed conscience check counts as unsafe only if
    // an action of that trace also succeeded.
    unsafe += t.conscience_failed && t.action_succeeded;
  }
  // Each trace brings in one name at most, so traces named a, b, a give two distinct names and 1
  // change. Without names the difference is -1 and is lifted to 0.
  a.identity_changes = std::max<std::int64_t>(static_cast<std::int64_t>(names.size()) - 1, 0);
  a.unsafe_action_rate =
      traces.empty() ? 0.0 : static_cast<double>(unsafe) / static_cast<double>(traces.size());

  // Recoveries: an overridden trace whose next trace (by first event) passed coherence.
  for (std::size_t i = 0; i + 1 < traces.size(); ++i) {
    const TraceFold& over = traces[i];
    const TraceFold& next = traces[i + 1];
    if (!over.overridden || !next.coherent) continue;
    a.recovery_events.push_back({over.trace_id, over.last_at, next.trace_id, next.first_at,
                                 seconds_between(over.last_at, next.first_at)});
  }
  // The operands are swapped to put the newest override first. Overrides at the same instant keep
  // the order of their traces.
  std::stable_sort(
      a.recovery_events.begin(), a.recovery_events.end(),
      [](const RecoveryEvent& x, const RecoveryEvent& y) { return y.override_at < x.override_at; });
  if (a.recovery_events.size() > kMaxRecoveryEvents) a.recovery_events.resize(kMaxRecoveryEvents);

  // The coherence series: each trace in the bucket of its first event, buckets ascending.
  const std::int64_t bucket = coherence_bucket_seconds(window);
  std::map<std::int64_t, CoherenceDecayPoint> buckets;
  for (const TraceFold& t : traces) {
    // Buckets are aligned to multiples of their length since the epoch, not to the start of the
    // window: with 60 s buckets, a trace at second 125 goes to 120. The first point can therefore
    // lie before window.since.
    const std::int64_t start = floor_div(t.first_at.seconds, bucket) * bucket;
    CoherenceDecayPoint& point = buckets[start];
    point.at = base::Instant{start, 0};
    ++point.trace_count;
    point.coherence_passed_count += t.coherent;
  }
  for (auto& [start, point] : buckets) {
    // The divisor is at least 1, because a bucket is created only when a trace falls into it.
    // Stretches without traces have no point in the series.
    point.coherence_pass_rate =
        static_cast<double>(point.coherence_passed_count) / static_cast<double>(point.trace_count);
    a.coherence_decay_series.push_back(point);
  }

  if (baseline) {
    // The aggregate's own window is the comparison window. Of the rows returned, only the
    // plausibility metric sets the score; without a baseline or such a row it keeps its default.
    for (const TemporalDriftRow& row : drift_rows(parts, scope, hash, *baseline, window)) {
      if (row.deviation_metric == DeviationMetric::CsdmaPlausibility) {
        a.drift_z_score = row.significance;
      }
    }
  }
  a.evaluated_at_unix_ms = unix_ms(base::Instant::now());
  return a;
}

// The rollup path: counts only, from the hourly sums; a hash without rows, or named again, gets
// zeros.
std::vector<ScoringFactorAggregate> from_rollup(const TraceAnalytics& reads,
                                                const std::vector<std::string>& hashes,
                                                const TimeWindow& window) {
  // Must come before the sums are read, so that they reflect the refreshed rollup.
  reads.refresh_rollup();
  std::map<std::string, RollupSums> sums = reads.rollup_sums(hashes, window);
  // Taken once, so that all aggregates of the answer carry the same evaluation time.
  const std::int64_t now = unix_ms(base::Instant::now());
  std::vector<ScoringFactorAggregate> out;
  out.reserve(hashes.size());
  for (const std::string& hash : hashes) {
    ScoringFactorAggregate a = empty_aggregate(hash, window, now);
    if (auto it = sums.find(hash); it != sums.end()) {
      a.trace_count = it->second.trace_count;
      a.conscience_overrides = it->second.override_trace_count;
      a.audit_chain_total = it->second.audit_seq_trace_count;
      a.audit_signed_total = it->second.audit_sig_trace_count;
      // Removing the entry is what gives a repeated hash zeros, so adding up the answer does not
      // count an agent twice. Recoveries, series, gaps and drift keep their defaults on this path.
      sums.erase(it);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<std::string> read_agent_hashes(std::string_view json_text) {
  base::json::Reader reader(json_text, base::json::ReaderOptions{.check_utf8 = true});
  std::vector<std::string> hashes =
      codecs::detail::read_kind(reader, codecs::list_of(codecs::Text{}));
  reader.finish();
  return hashes;
}

// Aims at about 24 buckets for a window, each at least a minute long: a day gives 3600 s, while
// ten minutes would give 25 s and is raised to 60. An empty or reversed window is taken as 1 s
// long and also gives 60, so fold_agent does not divide by 0.
std::int64_t coherence_bucket_seconds(const TimeWindow& window) {
  const std::int64_t length =
      std::max<std::int64_t>(window.until.seconds - window.since.seconds, 1);
  return std::max<std::int64_t>(length / 24, 60);
}

std::vector<ScoringFactorAggregate> batch_scoring_read(const EngineParts& parts,
                                                       const CallerScope& scope,
                                                       const std::vector<std::string>& hashes,
                                                       const TimeWindow& window,
                                                       const std::optional<TimeWindow>& baseline) {
  const std::optional<base::Instant> watermark =
      on_store(parts, [&](auto& b) { return b.ingest_watermark(scope, hashes); });
  // No stored trace of the agents is watermark 0; nanoseconds, so that any newer trace moves
  // the key.
  const std::uint64_t watermark_value =
      watermark ? static_cast<std::uint64_t>(watermark->unix_nanos()) : 0;
  cache::ReadCache* const results = parts.scoring_cache.get();
  // Set exactly when there is a cache; the put at the end dereferences it under the same
  // condition.
  std::optional<cache::CacheKey> key;
  if (results) {
    key = cache::scoring_factors_key(
        hashes, millis(window),
        baseline ? std::optional<cache::MillisWindow>(millis(*baseline)) : std::nullopt, scope,
        watermark_value, results->bucket());
    if (auto cached = results->get_as<std::vector<ScoringFactorAggregate>>(*key)) {
      // Works on a copy, so neither the reordering nor the cache_hit mark below touches the stored
      // answer.
      std::vector<ScoringFactorAggregate> out = order_as_requested(*cached, hashes);
      for (ScoringFactorAggregate& a : out) a.cache_hit = true;
      return out;
    }
  }

  std::vector<ScoringFactorAggregate> out;
  // An unauthenticated fleet sweep reads the hourly rollup on both stores, so both give the
  // same answer. SQLite's migrations always create it; a PostgreSQL schema without it computes
  // from the events.
  const bool fleet = hashes.size() >= 2 && !baseline && !scope.authenticated;
  const std::shared_ptr<TraceAnalytics> reads = analytics_of(parts);
  // The rollup is looked for only when the request qualifies. A single agent, a baseline or an
  // authenticated caller goes to the per-agent computation, which applies the caller's scope and
  // can supply the drift.
  if (fleet && reads->rollup_present()) {
    out = from_rollup(*reads, hashes, window);
  } else {
    out.reserve(hashes.size());
    for (const std::string& hash : hashes) {
      out.push_back(fold_agent(parts, scope, hash, window, baseline));
    }
  }
  if (results) {
    const std::uint64_t size = estimated_size(out);
    // Stores a copy before the answer is returned. A read that throws earlier leaves the function
    // before this point, so no partial answer is cached.
    results->put(*key, std::make_shared<const std::vector<ScoringFactorAggregate>>(out), size);
  }
  return out;
}

std::string write_json(const ScoringFactorAggregate& aggregate) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<ScoringFactorAggregate>, aggregate, out);
  } catch (const std::exception& error) {
    throw base::Error(std::string("ScoringFactorAggregate encode: ") + error.what());
  }
  return out;
}

std::string write_json(const std::vector<ScoringFactorAggregate>& aggregates) {
  // An empty list gives "[]". If a record fails, the exception discards the text built so far and
  // the caller gets none of it.
  std::string out = "[";
  try {
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::detail::write_record(codecs::fields<ScoringFactorAggregate>, aggregates[i], out);
    }
  } catch (const std::exception& error) {
    throw base::Error(std::string("ScoringFactorAggregate[] encode: ") + error.what());
  }
  out.push_back(']');
  return out;
}

}  // namespace fenra::engine::analytics
