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
#include "fenra/engine/engine.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::analytics {

namespace {

constexpr std::size_t kMaxRecoveryEvents = 50;
// The result cache's settings: how long an entry serves, and the estimated bytes all entries
// may hold together before the least recently used leave.
constexpr std::chrono::seconds kCacheEntryLifetime{60};
constexpr std::size_t kCacheBudgetBytes = 32u << 20;

std::int64_t unix_ms(base::Instant t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

double seconds_between(base::Instant from, base::Instant to) {
  return static_cast<double>(to.unix_nanos() - from.unix_nanos()) / 1e9;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ---- the result cache ---------------------------------------------------------------------

// The aggregates of one request, under the key of its agents, windows, scope and watermark.
// Entries remember the backend they were read from: a cache entry of an engine that has gone
// never answers for a later engine, whatever address its backend got.
class ResultCache {
 public:
  std::optional<std::vector<ScoringFactorAggregate>> lookup(const std::shared_ptr<void>& store,
                                                            const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry& entry = it->second;
    const bool same_store = !entry.store.owner_before(store) && !store.owner_before(entry.store) &&
                            !entry.store.expired();
    if (!same_store || std::chrono::steady_clock::now() - entry.stored > kCacheEntryLifetime) {
      drop(it);
      return std::nullopt;
    }
    recency_.splice(recency_.begin(), recency_, entry.recency);
    return entry.aggregates;
  }

  void insert(const std::shared_ptr<void>& store, const std::string& key,
              std::vector<ScoringFactorAggregate> aggregates) {
    const std::size_t size = estimated_size(aggregates);
    if (size > kCacheBudgetBytes) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) drop(it);
    while (bytes_ + size > kCacheBudgetBytes && !recency_.empty()) {
      drop(entries_.find(recency_.back()));
    }
    recency_.push_front(key);
    entries_.emplace(key, Entry{store, std::chrono::steady_clock::now(), std::move(aggregates),
                                size, recency_.begin()});
    bytes_ += size;
  }

 private:
  struct Entry {
    std::weak_ptr<void> store;
    std::chrono::steady_clock::time_point stored;
    std::vector<ScoringFactorAggregate> aggregates;
    std::size_t size;
    std::list<std::string>::iterator recency;
  };
  using Map = std::unordered_map<std::string, Entry>;

  static std::size_t estimated_size(const std::vector<ScoringFactorAggregate>& aggregates) {
    std::size_t size = 24;
    for (const auto& a : aggregates) {
      size += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() +
              40 * a.coherence_decay_series.size();
    }
    return size;
  }
  void drop(Map::iterator it) {
    bytes_ -= it->second.size;
    recency_.erase(it->second.recency);
    entries_.erase(it);
  }

  std::mutex mutex_;  // guards entries_, recency_ and bytes_
  Map entries_;
  std::list<std::string> recency_;  // keys, most recently used first
  std::size_t bytes_ = 0;
};

ResultCache& result_cache() {
  static ResultCache cache;
  return cache;
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t n) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
void put_instant(std::vector<std::uint8_t>& out, base::Instant t) {
  put_u64(out, static_cast<std::uint64_t>(t.seconds));
  put_u64(out, t.nanos);
}
void put_window(std::vector<std::uint8_t>& out, const TimeWindow& w) {
  put_instant(out, w.since);
  put_instant(out, w.until);
}
void put_set(std::string& out, const std::set<std::string>& members) {
  out += std::to_string(members.size()) + "[";
  for (const std::string& m : members) out += std::to_string(m.size()) + ":" + m;
  out += "]";
}

// The digest of the request (agents sorted, so request order does not split entries) joined
// with the label, the scope's fingerprint, the window in milliseconds and the entry lifetime.
std::string cache_key(const CallerScope& scope, std::vector<std::string> hashes,
                      const TimeWindow& window, const std::optional<TimeWindow>& baseline,
                      const std::optional<base::Instant>& watermark) {
  std::vector<std::uint8_t> message;
  put_text(message, "ScoringFactorsFilter:v1.0");
  std::sort(hashes.begin(), hashes.end());
  put_u64(message, hashes.size());
  for (const std::string& h : hashes) {
    put_u64(message, h.size());
    message.insert(message.end(), h.begin(), h.end());
  }
  put_text(message, "|w");
  put_window(message, window);
  put_text(message, "|b");
  message.push_back(baseline ? 1 : 0);
  if (baseline) put_window(message, *baseline);
  put_text(message, "|iw");
  message.push_back(watermark ? 1 : 0);
  if (watermark) put_instant(message, *watermark);
  std::string key =
      "aggregate_scoring_factors_batch:v1.0|" + base::hex_encode(crypto::sha256(message));
  key += "|scope:";
  if (const auto& caller = scope.authenticated) {
    key += std::to_string(caller->occurrence_key_id.size()) + ":" + caller->occurrence_key_id;
    put_set(key, caller->self_key_ids);
    put_set(key, caller->family_key_ids);
    put_set(key, caller->community_key_ids);
  }
  key += "|" + std::to_string(unix_ms(window.since)) + "|" + std::to_string(unix_ms(window.until));
  key += "|ttl:" + std::to_string(kCacheEntryLifetime.count());
  return key;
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
      on_store(parts, [&](auto& b) { return reads::agent_traces(b, scope, hash, window); });
  TraceFilter chain;
  chain.agent_id_hash = hash;
  chain.time_window = window;
  const AuditChainAggregate audit =
      on_store(parts, [&](auto& b) { return reads::audit_chain(b, scope, chain); });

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
    unsafe += t.conscience_failed && t.action_succeeded;
  }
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
  std::stable_sort(
      a.recovery_events.begin(), a.recovery_events.end(),
      [](const RecoveryEvent& x, const RecoveryEvent& y) { return y.override_at < x.override_at; });
  if (a.recovery_events.size() > kMaxRecoveryEvents) a.recovery_events.resize(kMaxRecoveryEvents);

  // The coherence series: each trace in the bucket of its first event, buckets ascending.
  const std::int64_t bucket = coherence_bucket_seconds(window);
  std::map<std::int64_t, CoherenceDecayPoint> buckets;
  for (const TraceFold& t : traces) {
    const std::int64_t start = floor_div(t.first_at.seconds, bucket) * bucket;
    CoherenceDecayPoint& point = buckets[start];
    point.at = base::Instant{start, 0};
    ++point.trace_count;
    point.coherence_passed_count += t.coherent;
  }
  for (auto& [start, point] : buckets) {
    point.coherence_pass_rate =
        static_cast<double>(point.coherence_passed_count) / static_cast<double>(point.trace_count);
    a.coherence_decay_series.push_back(point);
  }

  if (baseline) {
    for (const TemporalDriftRow& row : drift_rows(parts, scope, hash, *baseline, window)) {
      if (row.deviation_metric == DeviationMetric::CsdmaPlausibility) {
        a.drift_z_score = row.significance;
      }
    }
  }
  a.evaluated_at_unix_ms = unix_ms(base::Instant::now());
  return a;
}

// The rollup path (SQLite): counts only, from the hourly sums; a hash without rows, or named
// again, gets zeros.
std::vector<ScoringFactorAggregate> from_rollup(store::sqlite::SqliteBackend& backend,
                                                const std::vector<std::string>& hashes,
                                                const TimeWindow& window) {
  reads::refresh_rollup(backend);
  std::map<std::string, RollupSums> sums = reads::rollup_sums(backend, hashes, window);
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
  const std::shared_ptr<void> store =
      parts.sqlite ? std::shared_ptr<void>(parts.sqlite) : std::shared_ptr<void>(parts.postgres);
  const std::optional<base::Instant> watermark =
      on_store(parts, [&](auto& b) { return reads::ingest_watermark(b, scope, hashes); });
  const std::string key = cache_key(scope, hashes, window, baseline, watermark);

  if (std::optional<std::vector<ScoringFactorAggregate>> cached =
          result_cache().lookup(store, key)) {
    std::vector<bool> used(cached->size(), false);
    std::vector<ScoringFactorAggregate> out;
    for (const std::string& hash : hashes) {
      for (std::size_t i = 0; i < cached->size(); ++i) {
        if (used[i] || (*cached)[i].agent_id_hash != hash) continue;
        used[i] = true;
        out.push_back((*cached)[i]);
        out.back().cache_hit = true;
        break;
      }
    }
    return out;
  }

  std::vector<ScoringFactorAggregate> out;
  // Only the SQLite schema carries the hourly rollup (it is part of its migrations, so it is
  // always there); PostgreSQL computes every request from the events.
  if (hashes.size() >= 2 && !scope.authenticated && parts.sqlite) {
    out = from_rollup(*parts.sqlite, hashes, window);
  } else {
    out.reserve(hashes.size());
    for (const std::string& hash : hashes) {
      out.push_back(fold_agent(parts, scope, hash, window, baseline));
    }
  }
  result_cache().insert(store, key, out);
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
