// The per-store admission verdict cache against its bare work, same run, on 8 threads sharing
// one instance each:
//   BM_AdmissionVerdictCacheHit  a get of a fresh verdict (the monotonic clock read, the locked
//                                lookup and the freshness test);
//   BM_BareLockedVerdictLookup   a lookup of the same key ids in a mutex-guarded hash map of as
//                                many entries: the floor of a hit.
// bench/verdict_cache_ratio.py reports the hit's throughput as a share of the bare lookup's.

#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/federation/admission/admission_verdict_cache.hpp"

namespace {

using fenra::federation::admission::AdmissionVerdictCache;

constexpr int kKeys = 512;

// Key ids of the length and shape the directory holds.
const std::vector<std::string>& key_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) {
      std::string id = "k1:ed25519:" + std::to_string(1'000'003 * (i + 1));
      id.resize(48, 'a' + static_cast<char>(i % 26));
      out.push_back(std::move(id));
    }
    return out;
  }();
  return ids;
}

AdmissionVerdictCache& shared_cache() {
  static AdmissionVerdictCache* cache = [] {
    auto* made = new AdmissionVerdictCache();
    for (int i = 0; i < kKeys; ++i) made->put(key_ids()[i], i % 3 != 0);
    return made;
  }();
  return *cache;
}

struct BareMap {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::mutex mutex;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> entries;

  bool find(std::string_view key) {
    const std::lock_guard lock(mutex);
    const auto it = entries.find(key);
    return it != entries.end() && it->second;
  }
};

BareMap& shared_bare() {
  static BareMap* bare = [] {
    auto* made = new BareMap();
    made->entries.reserve(AdmissionVerdictCache::kCapacity);
    for (int i = 0; i < kKeys; ++i) made->entries.emplace(key_ids()[i], i % 3 != 0);
    return made;
  }();
  return *bare;
}

void BM_AdmissionVerdictCacheHit(benchmark::State& state) {
  AdmissionVerdictCache& cache = shared_cache();
  const std::vector<std::string>& ids = key_ids();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(ids[next % kKeys]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmissionVerdictCacheHit)->Threads(8)->UseRealTime();

void BM_BareLockedVerdictLookup(benchmark::State& state) {
  BareMap& bare = shared_bare();
  const std::vector<std::string>& ids = key_ids();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare.find(ids[next % kKeys]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLockedVerdictLookup)->Threads(8)->UseRealTime();

}  // namespace
