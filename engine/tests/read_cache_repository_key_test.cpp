// The repository-statistics cache key: the filter's byte layout, the order of its lists, its
// window and the caller's scope each move the key.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/cache/repository_filter.hpp"

namespace fenra::engine::cache {
namespace {

using namespace std::chrono_literals;
using store::read_query::CallerScope;
using store::read_query::TaskClass;

// Gives each list, the switch and the window a telling value: the agent hashes are out of sorted
// order, so sorting them would show, and the window's start has digits below a millisecond.
RepositoryFilter sample() {
  RepositoryFilter f;
  f.window = {base::Instant{1'700'000'000, 999'999'999}, base::Instant{1'700'003'600, 0}};
  f.agent_id_hashes = {"h2", "h1"};
  f.deployment_domains = {"prod"};
  f.cohort_scope_in = {"federation", "species"};
  f.task_classes = {TaskClass::kRealUserCli, TaskClass::kQaEval};
  f.fragility_only = true;
  return f;
}

// Writes the expected bytes by hand and hashes them, so a change in the layout fails here even if
// the digests still differ from one another.
TEST(RepositoryStatisticsKey, FilterDigestFollowsItsByteLayout) {
  std::vector<std::uint8_t> m;
  // Adds neither length nor terminator; the NULs come from the literals themselves.
  auto raw = [&](std::string_view t) { m.insert(m.end(), t.begin(), t.end()); };
  // Eight bytes, lowest first: 1 becomes 01 followed by seven zero bytes. The shift is done on the
  // unsigned value.
  auto i64 = [&](std::int64_t n) {
    for (int i = 0; i < 8; ++i)
      m.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NULs; a view built from a plain character pointer would stop
  // at the first one.
  raw("RepositoryFilter:v4.0\0"sv);
  // 1'700'000'000 s and 999'999'999 ns give 1'700'000'000'999 ms, rounded down rather than to the
  // next second.
  i64(1'700'000'000'999);  // sub-millisecond digits dropped
  i64(1'700'003'600'000);
  raw("h2\0h1\0"sv);  // the filter's own order, each item closed by NUL
  raw("|d\0prod\0"sv);
  raw("|s\0federation\0species\0"sv);
  raw("|tc\0real_user_cli\0qa_eval\0"sv);
  raw("|fr\0\x01"sv);  // no NUL after the switch
  EXPECT_EQ(repository_filter_digest(sample()), crypto::sha256(m));

  // The key: cache_key over the tag, that digest, the scope digest and the window's buckets.
  const CallerScope scope = CallerScope::unauthenticated();
  const CacheKey key = repository_statistics_key(sample(), scope, 3600s);
  const CacheKey expected =
      cache_key("get_repository_statistics:v4.0", crypto::sha256(m), caller_scope_digest(scope),
                1'700'000'000'999, 1'700'003'600'000, 3600s);
  EXPECT_EQ(key.digest, expected.digest);
  // With hour-wide buckets the window runs from bucket 472'222 to bucket 472'223.
  EXPECT_EQ(key.start_bucket, 1'700'000'000'999 / 3'600'000);
  EXPECT_EQ(key.end_bucket, 1'700'003'600'000 / 3'600'000);
}

// Compares each variant with one base key, after first showing that equal inputs repeat the
// digest.
TEST(RepositoryStatisticsKey, EveryMemberOrderAndScopeMovesTheKey) {
  const CallerScope anonymous = CallerScope::unauthenticated();
  const CacheKey base = repository_statistics_key(sample(), anonymous, 3600s);
  EXPECT_EQ(repository_statistics_key(sample(), anonymous, 3600s).digest, base.digest);

  // Starts from a new sample on each call, so changes never pile up from one row to the next.
  auto with = [](auto change) {
    RepositoryFilter f = sample();
    change(f);
    return f;
  };
  CallerScope::Authenticated caller;
  caller.identity_key_id = "I";
  caller.occurrence_key_id = "K";
  caller.self_key_ids = {"I", "K"};
  // The order of rows counts: the bucket checks at the end pick the swapped window by its index,
  // 6.
  const std::vector<std::pair<std::string, CacheKey>> moved = {
      {"agents in another order", repository_statistics_key(with([](auto& f) {
                                                              f.agent_id_hashes = {"h1", "h2"};
                                                            }),
                                                            anonymous, 3600s)},
      {"an item moved to the next list",
       repository_statistics_key(with([](auto& f) {
                                   // The items still read h2, h1, prod in sequence; what differs
                                   // is where the "|d" marker falls between them.
                                   f.agent_id_hashes = {"h2"};
                                   f.deployment_domains = {"h1", "prod"};
                                 }),
                                 anonymous, 3600s)},
      {"domains", repository_statistics_key(with([](auto& f) { f.deployment_domains.clear(); }),
                                            anonymous, 3600s)},
      {"scopes", repository_statistics_key(with([](auto& f) { f.cohort_scope_in.pop_back(); }),
                                           anonymous, 3600s)},
      {"task classes",
       repository_statistics_key(with([](auto& f) { f.task_classes = {TaskClass::kOther}; }),
                                 anonymous, 3600s)},
      {"fragility", repository_statistics_key(with([](auto& f) { f.fragility_only = false; }),
                                              anonymous, 3600s)},
      {"swapped window",
       repository_statistics_key(with([](auto& f) { std::swap(f.window.since, f.window.until); }),
                                 anonymous, 3600s)},
      {"authenticated caller", repository_statistics_key(sample(), CallerScope::of(caller), 3600s)},
  };
  for (const auto& [name, key] : moved) EXPECT_NE(key.digest, base.digest) << name;
  // A swapped window has the same buckets; only its filter digest differs.
  EXPECT_EQ(moved[6].second.start_bucket, base.start_bucket);
  // Buckets are stored smaller first, so the reversed window also yields 472'222 and 472'223.
  EXPECT_EQ(moved[6].second.end_bucket, base.end_bucket);
}

}  // namespace
}  // namespace fenra::engine::cache
