// The engine keeps one read cache per cached query kind: the repository statistics and the
// scoring-factor aggregates each fill their own bounds, so a burst of one kind never pushes out
// the answers of the other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/lens/repository_statistics.hpp"
#include "fenra/engine/trace/analytics_scoring.hpp"

namespace fenra::engine {
namespace {

class ReadCacheKinds : public EngineDataDirTest {
 protected:
  ReadCacheKinds() : EngineDataDirTest("read_cache_kinds_") {}
};

TEST_F(ReadCacheKinds, EachQueryKindFillsItsOwnCache) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", false));
  const EngineParts& parts = handle.parts();
  ASSERT_NE(parts.repository_statistics_cache, nullptr);
  ASSERT_NE(parts.scoring_cache, nullptr);
  ASSERT_NE(parts.repository_statistics_cache, parts.scoring_cache);

  store::read_query::RepositoryFilter filter;
  filter.window = {base::Instant{1'775'556'000, 0}, base::Instant{1'775'559'600, 0}};
  auto hit = [&] {
    return lens::get_repository_statistics(parts, filter, std::nullopt)
               .find(R"("cache_hit":true)") != std::string::npos;
  };
  EXPECT_FALSE(hit());

  // As many distinct scoring requests as one cache holds: in a shared cache the statistics
  // entry, the least recently used, would be the one evicted.
  const analytics::TimeWindow window = filter.window;
  const auto scope = store::read_query::CallerScope::unauthenticated();
  for (int i = 0; i < 1024; ++i) {
    analytics::batch_scoring_read(parts, scope, {"agent-" + std::to_string(i)}, window,
                                  std::nullopt);
  }
  EXPECT_EQ(parts.scoring_cache->size(), 1024u);
  EXPECT_EQ(parts.scoring_cache->counters().evictions, 0u);
  EXPECT_EQ(parts.repository_statistics_cache->size(), 1u);
  EXPECT_TRUE(hit());
  const cache::ReadCacheCounters statistics = parts.repository_statistics_cache->counters();
  EXPECT_EQ(statistics.hits, 1u);
  EXPECT_EQ(statistics.misses, 1u);
}

}  // namespace
}  // namespace fenra::engine
