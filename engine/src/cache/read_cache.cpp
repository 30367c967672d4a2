/*
 * Keeps finished read answers in memory under SHA-256 keys, bounded by age, entry count and
 * estimated bytes. The key builders below serialize a request into a Message, hash the filter and
 * the caller scope apart, and join both digests with the time buckets in cache_key. The resulting
 * digest is what get and put look up. Entries, byte total, use tick and counters are shared state
 * guarded by one mutex. Changing the bytes fed to a Message changes the keys, so equal requests
 * must go through the same builder.
 */
#include "fenra/engine/cache/read_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fenra/crypto/hash.hpp"
#include "fenra/engine/cache/repository_filter.hpp"

namespace fenra::engine::cache {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The floor matters because put saturates the total. With entries of size kSaturated and 5 the
// total stays at kSaturated; removing the large one leaves 0, and removing the 5 must then give 0
// instead of wrapping around.
std::uint64_t subtract_floor(std::uint64_t total, std::uint64_t size) {
  return size > total ? 0 : total - size;
}

// A digest input built in place: a hit builds three of them, so short inputs stay in a buffer
// on the stack and only long ones (many agents or admissions) move to the heap.
class Message {
 public:
  void raw(const void* p, std::size_t n) {
    // Once spilled, later writes go to the heap even when they are short, so the bytes stay in one
    // contiguous run. With 380 bytes inline, an 8 byte write would reach 388 of 384, so the 380
    // are first copied to heap_.
    if (!spilled_ && size_ + n <= inline_.size()) {
      std::memcpy(inline_.data() + size_, p, n);
    } else {
      if (!spilled_) {
        heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
        spilled_ = true;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(p);
      heap_.insert(heap_.end(), bytes, bytes + n);
    }
    size_ += n;
  }
  void text(std::string_view t) { raw(t.data(), t.size()); }
  void byte(std::uint8_t b) { raw(&b, 1); }
  void nul() { byte(0); }
  // The shifts fix little-endian order whatever the host uses: 258 is written as 02 01 followed by
  // six zero bytes.
  void u64(std::uint64_t n) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
    raw(le, 8);
  }
  void i64(std::int64_t n) { u64(static_cast<std::uint64_t>(n)); }
  // The length in front keeps neighbouring texts apart: "ab" then "c" would otherwise hash the
  // same bytes as "a" then "bc".
  void prefixed(std::string_view t) {
    u64(t.size());
    text(t);
  }
  void digest_bytes(const Digest& d) { raw(d.data(), d.size()); }
  // A counted list of items already in byte-wise order.
  template <typename Sorted>
  void counted(const Sorted& items) {
    u64(items.size());
    for (const auto& item : items) prefixed(item);
  }
  Digest digest() const {
    return crypto::sha256(spilled_ ? std::span<const std::uint8_t>(heap_)
                                   : std::span<const std::uint8_t>(inline_.data(), size_));
  }

 private:
  std::array<std::uint8_t, 384> inline_;
  std::vector<std::uint8_t> heap_;
  std::size_t size_ = 0;
  bool spilled_ = false;
};

// std::set<std::string> iterates in byte-wise order already (char_traits<char>::compare
// compares as unsigned char); a request's list is sorted here, duplicates kept.
void put_sorted(Message& m, const std::vector<std::string>& items) {
  if (std::is_sorted(items.begin(), items.end())) {
    m.counted(items);
    return;
  }
  std::vector<std::string_view> sorted(items.begin(), items.end());
  std::sort(sorted.begin(), sorted.end());
  m.counted(sorted);
}

void put_window(Message& m, MillisWindow w) {
  m.i64(w.start_ms);
  m.i64(w.end_ms);
}

// Rounds toward minus infinity, where plain division rounds toward zero. For -1 over 1000, q is 0
// with a remainder of opposite sign, so the result is -1; otherwise -1 and 1 would share bucket 0.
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

// The caller must hold mutex_. The iterator is dead afterwards, and the value goes with the entry
// unless it was moved out first.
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
  // The clock is read before the lock is taken, so another thread may have inserted this entry
  // with a later time. Such an entry counts as age zero, not as a negative age.
  const auto age = now < it->second.inserted ? std::chrono::steady_clock::duration::zero()
                                             : now - it->second.inserted;
  if (age >= limits_.ttl) {
    remove_locked(it);
    // An expired entry counts as an expiry and also as a miss, so hits plus misses equals the
    // number of lookups.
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
  // Declared after released, so it is destroyed first: the mutex is free before the old values are
  // let go.
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t tick = ++tick_;
  if (auto it = entries_.find(key.digest); it != entries_.end()) {
    // Replacing an entry takes its old size off the total and does not count as an eviction.
    released.push_back(std::move(it->second.value));
    remove_locked(it);
  }
  entries_.emplace(key.digest, Entry{estimated_bytes, std::move(value), now, tick});
  total_bytes_ =
      estimated_bytes > kSaturated - total_bytes_ ? kSaturated : total_bytes_ + estimated_bytes;
  // Each pass scans for the smallest last_use. Ticks are unique and the new entry holds the
  // highest, so it goes last. The empty check ends the loop when max_entries is 0 or one value
  // alone exceeds max_bytes.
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
  // The two times may come in either order. With a 60 s bucket the width is 60000, so 125000 and
  // 59999 give start bucket 0 and end bucket 2. The width is hashed too, since equal bucket
  // numbers of different widths mean different times.
  const std::int64_t width = bucket_width_ms(bucket);
  CacheKey key;
  key.start_bucket = floor_div(std::min(t1_ms, t2_ms), width);
  key.end_bucket = floor_div(std::max(t1_ms, t2_ms), width);
  Message m;
  m.text("CacheKey:v4.0");
  m.nul();
  m.prefixed(tag);
  m.digest_bytes(filter_digest);
  m.digest_bytes(scope_digest);
  m.i64(key.start_bucket);
  m.i64(key.end_bucket);
  m.i64(width);
  key.digest = m.digest();
  return key;
}

// Part of each key built here, so callers with different scopes do not share an entry.
// Unauthenticated scopes share one digest, set apart by the 0 byte.
Digest caller_scope_digest(const store::read_query::CallerScope& scope) {
  Message m;
  m.text("CallerScope:v46.3.1");
  m.nul();
  if (!scope.authenticated) {
    m.byte(0);
    return m.digest();
  }
  const auto& caller = *scope.authenticated;
  m.byte(1);
  // An admission resolved before the identity was recorded speaks for the presented key.
  m.prefixed(caller.identity_key_id.empty() ? caller.occurrence_key_id : caller.identity_key_id);
  m.counted(caller.family_key_ids);
  m.counted(caller.community_key_ids);
  m.prefixed(caller.occurrence_key_id);
  m.counted(caller.self_key_ids);
  return m.digest();
}

CacheKey scoring_factors_key(const std::vector<std::string>& agent_id_hashes, MillisWindow window,
                             const std::optional<MillisWindow>& baseline,
                             const store::read_query::CallerScope& scope, std::uint64_t watermark,
                             std::chrono::nanoseconds bucket) {
  Message m;
  m.text("ScoringFactorsFilter:v1.0");
  m.nul();
  put_sorted(m, agent_id_hashes);
  m.text("|w");
  m.nul();
  put_window(m, window);
  m.text("|b");
  m.nul();
  // The presence byte separates a missing baseline from one that is given, even one whose bounds
  // are zero.
  m.byte(baseline ? 1 : 0);
  if (baseline) put_window(m, *baseline);
  m.text("|iw");
  m.nul();
  // A new watermark yields a new key, so answers stored under the old one are no longer found and
  // leave by eviction.
  m.u64(watermark);
  return cache_key("aggregate_scoring_factors_batch:v1.0", m.digest(), caller_scope_digest(scope),
                   window.start_ms, window.end_ms, bucket);
}

// Anything below a millisecond is dropped. Nanos count forward from the second: -1 s with
// 500000000 ns is -500.
std::int64_t unix_millis(base::Instant t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

Digest repository_filter_digest(const RepositoryFilter& filter) {
  Message m;
  m.text("RepositoryFilter:v4.0");
  m.nul();
  put_window(m, {unix_millis(filter.window.since), unix_millis(filter.window.until)});
  // Items are hashed in the order the filter holds them, without sorting, so the same items in
  // another order give another digest.
  auto section = [&m](const std::vector<std::string>& items) {
    for (const std::string& item : items) {
      m.text(item);
      m.nul();
    }
  };
  auto marker = [&m](std::string_view text) {
    m.text(text);
    m.nul();
  };
  section(filter.agent_id_hashes);
  marker("|d");
  section(filter.deployment_domains);
  marker("|s");
  section(filter.cohort_scope_in);
  marker("|tc");
  for (const store::read_query::TaskClass task_class : filter.task_classes) {
    m.text(store::read_query::word(task_class));
    m.nul();
  }
  marker("|fr");
  m.byte(filter.fragility_only ? 1 : 0);
  return m.digest();
}

CacheKey repository_statistics_key(const RepositoryFilter& filter,
                                   const store::read_query::CallerScope& scope,
                                   std::chrono::nanoseconds bucket) {
  return cache_key("get_repository_statistics:v4.0", repository_filter_digest(filter),
                   caller_scope_digest(scope), unix_millis(filter.window.since),
                   unix_millis(filter.window.until), bucket);
}

}  // namespace fenra::engine::cache
