#include "fenra/engine/cache/read_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fenra/crypto/hash.hpp"

namespace fenra::engine::cache {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t subtract_floor(std::uint64_t total, std::uint64_t size) {
  return size > total ? 0 : total - size;
}

void put_u64(Bytes& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
void put_i64(Bytes& out, std::int64_t n) { put_u64(out, static_cast<std::uint64_t>(n)); }
void put_raw(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void put_nul(Bytes& out) { out.push_back(0); }
void put_prefixed(Bytes& out, std::string_view text) {
  put_u64(out, text.size());
  put_raw(out, text);
}
template <typename Container>
void put_sorted_list(Bytes& out, const Container& items) {
  std::vector<std::string_view> sorted(items.begin(), items.end());
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(sorted.begin(), sorted.end());
  put_u64(out, sorted.size());
  for (std::string_view item : sorted) put_prefixed(out, item);
}
void put_window(Bytes& out, MillisWindow w) {
  put_i64(out, w.start_ms);
  put_i64(out, w.end_ms);
}

Digest digest_of(const Bytes& message) { return crypto::sha256(message); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t bucket_width_ms(std::chrono::nanoseconds bucket) {
  const std::int64_t nanos = bucket.count();
  if (nanos <= 0) return 1;
  const std::int64_t ms = nanos / 1'000'000;  // whole seconds × 1000 plus nanos ÷ 10^6
  return ms == 0 ? 1 : ms;
}

}  // namespace

std::size_t ReadCache::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is already uniform: its first bytes serve as the hash.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ReadCache::ReadCache(ReadCacheLimits limits, Clock clock)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void ReadCache::remove_locked(Map::iterator it) {
  total_bytes_ = subtract_floor(total_bytes_, it->second.size);
  entries_.erase(it);
}

std::shared_ptr<const void> ReadCache::get(const CacheKey& key) {
  const auto now = clock_();
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key.digest);
  if (it == entries_.end()) {
    ++counters_.misses;
    return nullptr;
  }
  const auto age = now < it->second.inserted ? std::chrono::steady_clock::duration::zero()
                                             : now - it->second.inserted;
  if (age >= limits_.ttl) {
    remove_locked(it);
    ++counters_.expiries;
    ++counters_.misses;
    return nullptr;
  }
  it->second.last_use = ++tick_;
  ++counters_.hits;
  return it->second.value;
}

void ReadCache::put(const CacheKey& key, std::shared_ptr<const void> value,
                    std::uint64_t estimated_bytes) {
  const auto now = clock_();
  // The replaced and evicted values are released after the lock: their destructors may be
  // long (large answers), and another holder may still own them anyway.
  std::vector<std::shared_ptr<const void>> released;
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t tick = ++tick_;
  if (auto it = entries_.find(key.digest); it != entries_.end()) {
    released.push_back(std::move(it->second.value));
    remove_locked(it);
  }
  entries_.emplace(key.digest, Entry{estimated_bytes, std::move(value), now, tick});
  total_bytes_ = estimated_bytes > kSaturated - total_bytes_ ? kSaturated : total_bytes_ + estimated_bytes;
  while (!entries_.empty() &&
         (entries_.size() > limits_.max_entries || total_bytes_ > limits_.max_bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    released.push_back(std::move(oldest->second.value));
    remove_locked(oldest);
    ++counters_.evictions;
  }
}

ReadCacheCounters ReadCache::counters() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::size_t ReadCache::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::uint64_t ReadCache::total_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return total_bytes_;
}

CacheKey cache_key(std::string_view tag, const Digest& filter_digest, const Digest& scope_digest,
                   std::int64_t t1_ms, std::int64_t t2_ms, std::chrono::nanoseconds bucket) {
  const std::int64_t width = bucket_width_ms(bucket);
  CacheKey key;
  key.start_bucket = floor_div(std::min(t1_ms, t2_ms), width);
  key.end_bucket = floor_div(std::max(t1_ms, t2_ms), width);
  Bytes message;
  put_raw(message, "CacheKey:v4.0");
  put_nul(message);
  put_prefixed(message, tag);
  message.insert(message.end(), filter_digest.begin(), filter_digest.end());
  message.insert(message.end(), scope_digest.begin(), scope_digest.end());
  put_i64(message, key.start_bucket);
  put_i64(message, key.end_bucket);
  put_i64(message, width);
  key.digest = digest_of(message);
  return key;
}

Digest caller_scope_digest(const store::read_query::CallerScope& scope) {
  Bytes message;
  put_raw(message, "CallerScope:v46.3.1");
  put_nul(message);
  if (!scope.authenticated) {
    message.push_back(0);
    return digest_of(message);
  }
  const auto& caller = *scope.authenticated;
  message.push_back(1);
  // An admission resolved before the identity was recorded speaks for the presented key.
  put_prefixed(message, caller.identity_key_id.empty() ? caller.occurrence_key_id
                                                      : caller.identity_key_id);
  put_sorted_list(message, caller.family_key_ids);
  put_sorted_list(message, caller.community_key_ids);
  put_prefixed(message, caller.occurrence_key_id);
  put_sorted_list(message, caller.self_key_ids);
  return digest_of(message);
}

CacheKey scoring_factors_key(const std::vector<std::string>& agent_id_hashes, MillisWindow window,
                             const std::optional<MillisWindow>& baseline,
                             const store::read_query::CallerScope& scope, std::uint64_t watermark,
                             std::chrono::nanoseconds bucket) {
  Bytes message;
  put_raw(message, "ScoringFactorsFilter:v1.0");
  put_nul(message);
  put_sorted_list(message, agent_id_hashes);
  put_raw(message, "|w");
  put_nul(message);
  put_window(message, window);
  put_raw(message, "|b");
  put_nul(message);
  message.push_back(baseline ? 1 : 0);
  if (baseline) put_window(message, *baseline);
  put_raw(message, "|iw");
  put_nul(message);
  put_u64(message, watermark);
  return cache_key("aggregate_scoring_factors_batch:v1.0", digest_of(message),
                   caller_scope_digest(scope), window.start_ms, window.end_ms, bucket);
}

std::int64_t unix_millis(base::Instant t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

}  // namespace fenra::engine::cache
