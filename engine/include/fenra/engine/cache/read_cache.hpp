#pragma once

// The in-process cache of expensive read answers: at most 1024 entries and 64 MiB of
// caller-estimated size, each entry serving for 30 seconds after its put, the least recently
// put-or-hit entry leaving first when a bound is exceeded. Entries are found by a 32-byte
// SHA-256 digest of the query, its filter, the caller's read scope and the time buckets of its
// window (cache_key and the key builders below); nothing invalidates an entry but its age and
// eviction, so an answer that must change moves its key instead (a new ingest watermark).
//
// One cache per cached query kind per engine open; memory only, never shared between
// processes. Threads: every member may be called from any thread; one mutex guards the map and
// the counters for the whole of each call, and no I/O happens under it. Values are immutable
// once put and shared by reference count: a hit hands out the stored value without copying.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"

namespace fenra::store::read_query {
struct RepositoryFilter;
}

namespace fenra::engine::cache {

using Digest = std::array<std::uint8_t, 32>;

struct CacheKey {
  Digest digest{};
  std::int64_t start_bucket = 0;
  std::int64_t end_bucket = 0;
};

struct ReadCacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t expiries = 0;
  std::uint64_t evictions = 0;
};

struct ReadCacheLimits {
  std::size_t max_entries = 1024;
  std::uint64_t max_bytes = 64ull << 20;
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);
  std::chrono::nanoseconds bucket = std::chrono::seconds(3600);
};

class ReadCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` stands in for the monotonic clock (tests inject one); empty: steady_clock.
  explicit ReadCache(ReadCacheLimits limits = {}, Clock clock = {});

  std::shared_ptr<const void> get(const CacheKey& key);
  // Replaces any entry under the same digest; `estimated_bytes` is used as given.
  void put(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t estimated_bytes);

  template <typename T>
  std::shared_ptr<const T> get_as(const CacheKey& key) {
    return std::static_pointer_cast<const T>(get(key));
  }

  std::chrono::nanoseconds bucket() const noexcept { return limits_.bucket; }
  ReadCacheCounters counters() const;
  std::size_t size() const;
  std::uint64_t total_bytes() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Entry {
    std::uint64_t size = 0;
    std::shared_ptr<const void> value;
    std::chrono::steady_clock::time_point inserted;
    std::uint64_t last_use = 0;
  };
  using Map = std::unordered_map<Digest, Entry, DigestHash>;
  void remove_locked(Map::iterator it);

  const ReadCacheLimits limits_;
  const Clock clock_;
  mutable std::mutex mutex_;  // guards everything below
  Map entries_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t tick_ = 0;
  ReadCacheCounters counters_;
};

// SHA-256 of "CacheKey:v4.0", NUL, the tag (length-prefixed), the filter and scope digests, and
// the start bucket, end bucket and bucket width in milliseconds of the window [t1, t2] (either
// order; a zero width counts as one millisecond).
CacheKey cache_key(std::string_view tag, const Digest& filter_digest, const Digest& scope_digest,
                   std::int64_t t1_ms, std::int64_t t2_ms, std::chrono::nanoseconds bucket);

// The read scope as it enters a key: unauthenticated callers share one digest, authenticated
// callers differ in it whenever any admission field differs.
Digest caller_scope_digest(const store::read_query::CallerScope& scope);

struct MillisWindow {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The scoring-factor key: agent hashes as a sorted list (request order does not split
// entries), the window, the optional baseline window and the ingest watermark.
CacheKey scoring_factors_key(const std::vector<std::string>& agent_id_hashes, MillisWindow window,
                             const std::optional<MillisWindow>& baseline,
                             const store::read_query::CallerScope& scope, std::uint64_t watermark,
                             std::chrono::nanoseconds bucket);

std::int64_t unix_millis(base::Instant t);

using store::read_query::RepositoryFilter;

// The filter as it enters a key: its window in milliseconds, then each list in the filter's own
// order (two filters listing the same items in another order get different digests), each list
// closed by its own marker, then the fragility switch.
Digest repository_filter_digest(const RepositoryFilter& filter);

// The repository-statistics key: the filter digest, the caller's scope and the buckets of the
// filter's window.
CacheKey repository_statistics_key(const RepositoryFilter& filter,
                                   const store::read_query::CallerScope& scope,
                                   std::chrono::nanoseconds bucket);

}  // namespace fenra::engine::cache
