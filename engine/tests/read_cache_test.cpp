/*
 * Tests an in-memory cache of type-erased shared values together with the keys that address it.
 * The cache tests store small integers under hashed numbers, move time by hand, and judge
 * lifetime, recency and bounds from what reads return and from the size and counters. The key
 * tests write the hashed bytes out by hand beside the real functions, then vary the inputs to see
 * the digest move. Filter and scope digests both feed the final cache key, which keeps one
 * caller's answer from another. The last tests join the parts: threads with separate scopes
 * sharing one cache, and a scope resolved from a directory.
 */
#include "fenra/engine/cache/read_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::engine::cache {
namespace {

using namespace std::chrono_literals;
using store::read_query::CallerScope;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function holds a pointer to this object, so the clock has to outlive the cache
  // and stay in place. Each test declares it first, which makes it the last to be destroyed.
  ReadCache::Clock fn() {
    return [this] { return now; };
  }
};

// Hashes the low two bytes of n, so keys are distinct from 0 to 65'535. With one byte alone, 0 and
// 1024 would share a key and the eviction test would replace an entry instead of adding one. The
// buckets keep their defaults.
CacheKey key_of(int n) {
  CacheKey key;
  key.digest = crypto::sha256(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n),
                                                        static_cast<std::uint8_t>(n >> 8)});
  return key;
}

// The type is erased here, so a reader has to ask for int again, as read() does.
std::shared_ptr<const void> value(int n) { return std::make_shared<const int>(n); }

// Returns -1 for a miss, so the tests store no negative values. This is a real lookup: it moves
// the counters and makes the entry the most recently used.
int read(ReadCache& cache, int n) {
  auto got = cache.get_as<int>(key_of(n));
  return got ? *got : -1;
}

TEST(ReadCache, LifetimeCountsFromThePutNotFromHits) {
  FakeClock clock;
  // The empty options stand for the default bounds; the assertions in these tests rest on 30 s,
  // 1024 entries and 64 MiB.
  ReadCache cache({}, clock.fn());
  cache.put(key_of(1), value(10), 8);
  clock.now += 29s;
  EXPECT_EQ(read(cache, 1), 10);
  clock.now += 1s;  // 30 s after the put, though hit a moment ago
  EXPECT_EQ(read(cache, 1), -1);
  // The read that finds the entry too old also removes it and gives its bytes back.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  const ReadCacheCounters c = cache.counters();
  EXPECT_EQ(c.hits, 1u);
  // An expired read counts twice, once as a miss and once as an expiry.
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.expiries, 1u);

  // Hit every second: still gone at 30 s.
  cache.put(key_of(2), value(20), 8);
  // Hits at seconds 1 to 29, so an implementation that renewed the lifetime on a hit would still
  // answer at second 30.
  for (int s = 1; s < 30; ++s) {
    clock.now += 1s;
    ASSERT_EQ(read(cache, 2), 20) << s;
  }
  clock.now += 1s;
  EXPECT_EQ(read(cache, 2), -1);

  // A clock that reads earlier than the put counts as age zero.
  cache.put(key_of(3), value(30), 8);
  clock.now -= 10s;
  EXPECT_EQ(read(cache, 3), 30);
}

TEST(ReadCache, ReplacingAnEntryRestartsItsLifetimeAndCountsOnlyTheNewSize) {
  FakeClock clock;
  ReadCache cache({}, clock.fn());
  cache.put(key_of(1), value(1), 100);
  clock.now += 20s;
  cache.put(key_of(1), value(2), 7);
  // 7 and not 107: the old entry's size is taken off before the new one is counted.
  EXPECT_EQ(cache.total_bytes(), 7u);
  EXPECT_EQ(cache.size(), 1u);
  clock.now += 20s;  // 40 s after the first put, 20 after the second
  EXPECT_EQ(read(cache, 1), 2);
}

TEST(ReadCache, EvictsTheLeastRecentlyPutOrHitEntry) {
  FakeClock clock;
  ReadCache cache({}, clock.fn());
  // Fills the cache exactly to its entry bound without evicting. At one byte each the byte bound
  // plays no part.
  for (int i = 0; i < 1024; ++i) cache.put(key_of(i), value(i), 1);
  ASSERT_EQ(read(cache, 0), 0);  // the oldest put becomes the newest use
  // One entry too many. Key 0 was just read, so key 1 is now the oldest use and has to go.
  cache.put(key_of(1024), value(1024), 1);
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_EQ(read(cache, 1), -1);  // now the least recently used
  EXPECT_EQ(read(cache, 0), 0);
  EXPECT_EQ(read(cache, 2), 2);
  EXPECT_EQ(read(cache, 1024), 1024);
  EXPECT_EQ(cache.counters().evictions, 1u);
}

TEST(ReadCache, ByteBoundEvictsOldestFirstAndAnOversizedValueEmptiesTheCache) {
  FakeClock clock;
  ReadCache cache({}, clock.fn());
  const std::uint64_t mib = 1u << 20;
  // 30 and 30 MiB fit under 64; the third put makes 70, and dropping the oldest brings the total
  // to 40, so key 2 stays.
  cache.put(key_of(1), value(1), 30 * mib);
  cache.put(key_of(2), value(2), 30 * mib);
  cache.put(key_of(3), value(3), 10 * mib);  // 70 MiB: the first put leaves
  EXPECT_EQ(read(cache, 1), -1);
  EXPECT_EQ(cache.total_bytes(), 40 * mib);

  // A value still held by a caller outlives its eviction.
  auto held = cache.get(key_of(2));
  // One byte over the whole bound, so evicting the others is not enough and the new value leaves
  // as well.
  cache.put(key_of(4), value(4), 64 * mib + 1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  // Key 1 went earlier, then keys 2, 3 and the oversized 4, which is counted like the others.
  EXPECT_EQ(cache.counters().evictions, 4u);
  ASSERT_TRUE(held);
  // Eviction drops the cache's own reference; the caller's shared pointer keeps the integer alive.
  EXPECT_EQ(*std::static_pointer_cast<const int>(held), 2);

  // Sizes near the top saturate rather than wrap.
  cache.put(key_of(5), value(5), UINT64_MAX);
  cache.put(key_of(6), value(6), UINT64_MAX);
  EXPECT_EQ(cache.size(), 0u);
}

// The parameters follow the order in which the fields are hashed: identity, families, communities,
// occurrence, selves.
CallerScope admitted(std::string identity, std::set<std::string> families,
                     std::set<std::string> communities, std::string occurrence,
                     std::set<std::string> selves) {
  CallerScope::Authenticated a;
  a.identity_key_id = std::move(identity);
  a.family_key_ids = std::move(families);
  a.community_key_ids = std::move(communities);
  a.occurrence_key_id = std::move(occurrence);
  a.self_key_ids = std::move(selves);
  return CallerScope::of(std::move(a));
}

TEST(ReadCacheKeys, ScopeDigestsDifferInEveryFieldAndFollowTheirLayout) {
  // The base scope is read again by its index, 1, in the layout check below, so it has to stay
  // second.
  const std::vector<std::pair<std::string, CallerScope>> scopes = {
      {"unauthenticated", CallerScope::unauthenticated()},
      {"base", admitted("I", {"f1"}, {"c1"}, "K", {"I", "K"})},
      {"identity", admitted("J", {"f1"}, {"c1"}, "K", {"I", "K"})},
      {"family", admitted("I", {"f2"}, {"c1"}, "K", {"I", "K"})},
      {"community", admitted("I", {"f1"}, {"c2"}, "K", {"I", "K"})},
      {"occurrence", admitted("I", {"f1"}, {"c1"}, "L", {"I", "K"})},
      {"self", admitted("I", {"f1"}, {"c1"}, "K", {"I", "K", "M"})},
      // Moving an item between two lists changes the digest: lists are counted.
      {"family moved", admitted("I", {"f1", "c1"}, {}, "K", {"I", "K"})},
      {"no lists", admitted("I", {}, {}, "K", {})},
  };
  std::set<Digest> seen;
  for (const auto& [name, scope] : scopes) {
    // insert reports false if an equal digest is already in the set, so this compares each scope
    // with all those before it.
    EXPECT_TRUE(seen.insert(caller_scope_digest(scope)).second) << name;
  }

  // The explicit length of 21 keeps the two trailing NULs: 19 characters of tag, the NUL closing
  // it, and a 0 for an unauthenticated caller. The authenticated form below has a 1 in that last
  // place.
  std::string unauth("CallerScope:v46.3.1\0\0", 21);
  EXPECT_EQ(caller_scope_digest(CallerScope::unauthenticated()),
            crypto::sha256(std::vector<std::uint8_t>(unauth.begin(), unauth.end())));

  std::vector<std::uint8_t> m;
  auto raw = [&](std::string_view t) { m.insert(m.end(), t.begin(), t.end()); };
  auto u64 = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  // Puts the length before the text, so "f1" becomes the number 2 in eight bytes and then its two
  // characters, and neighbouring fields cannot run together.
  auto text = [&](std::string_view t) { u64(t.size()); raw(t); };
  raw(std::string_view("CallerScope:v46.3.1\0\1", 21));
  text("I");
  // Lists carry their item count first, even for a single item.
  u64(1), text("f1");
  u64(1), text("c1");
  text("K");
  u64(2), text("I"), text("K");
  EXPECT_EQ(caller_scope_digest(scopes[1].second), crypto::sha256(m));
}

TEST(ReadCacheKeys, CacheKeyBucketsAndLayout) {
  const Digest a = crypto::sha256(std::vector<std::uint8_t>{1});
  const Digest b = crypto::sha256(std::vector<std::uint8_t>{2});
  // The window is passed backwards on purpose. 7'200'001 ms falls in hour bucket 2, and -1 ms in
  // bucket -1, where plain integer division would give 0; the smaller becomes the start.
  const CacheKey k = cache_key("tag", a, b, 7'200'001, -1, 3600s);
  EXPECT_EQ(k.start_bucket, -1);  // toward minus infinity
  EXPECT_EQ(k.end_bucket, 2);
  const CacheKey swapped = cache_key("tag", a, b, -1, 7'200'001, 3600s);
  // This function forgets the window's direction, so a key that must tell a reversed window apart
  // has to carry it in its filter digest.
  EXPECT_EQ(swapped.digest, k.digest);

  std::vector<std::uint8_t> m;
  auto raw = [&](std::string_view t) { m.insert(m.end(), t.begin(), t.end()); };
  auto u64 = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  raw(std::string_view("CacheKey:v4.0\0", 14));
  // The tag is preceded by its length, while the two digests, fixed in size, follow without one.
  u64(3), raw("tag");
  m.insert(m.end(), a.begin(), a.end());
  m.insert(m.end(), b.begin(), b.end());
  // The negative bucket is written as its 64-bit two's complement. The bucket width in
  // milliseconds is hashed too, so equal bucket numbers of different widths give different keys.
  u64(static_cast<std::uint64_t>(-1)), u64(2), u64(3'600'000);
  EXPECT_EQ(k.digest, crypto::sha256(m));

  // A zero-length bucket is one millisecond wide.
  const CacheKey zero = cache_key("tag", a, b, 5, 9, 0s);
  EXPECT_EQ(zero.start_bucket, 5);
  EXPECT_EQ(zero.end_bucket, 9);
  // The width is raised to 1 ms before it is hashed, which is why 0 s and 1 ms share a digest.
  EXPECT_EQ(zero.digest, cache_key("tag", a, b, 5, 9, 1ms).digest);
  // 999'999 ns is cut to 0 ms and then treated like a zero width, so 5 stays in bucket 5.
  EXPECT_EQ(cache_key("tag", a, b, 5, 9, 999'999ns).start_bucket, 5);
}

TEST(ReadCacheKeys, ScoringKeysFollowAgentsWindowBaselineScopeAndWatermark) {
  const auto scope = CallerScope::unauthenticated();
  const MillisWindow w{1'000, 5'000};
  const auto base = scoring_factors_key({"a", "b"}, w, std::nullopt, scope, 7, 3600s);
  // Here the order of agents does not matter, because the hashes are sorted before they are
  // digested.
  EXPECT_EQ(scoring_factors_key({"b", "a"}, w, std::nullopt, scope, 7, 3600s).digest, base.digest);

  // The window row moves the end from 5'000 to 5'001, still in the same hour bucket, so the
  // difference comes from the filter digest. The baseline row shows that an empty window at zero
  // is not the same as no baseline.
  const std::vector<std::pair<std::string, CacheKey>> moved = {
      {"agents", scoring_factors_key({"a"}, w, std::nullopt, scope, 7, 3600s)},
      {"duplicate agent", scoring_factors_key({"a", "a", "b"}, w, std::nullopt, scope, 7, 3600s)},
      {"watermark", scoring_factors_key({"a", "b"}, w, std::nullopt, scope, 8, 3600s)},
      {"window", scoring_factors_key({"a", "b"}, {1'000, 5'001}, std::nullopt, scope, 7, 3600s)},
      {"swapped window", scoring_factors_key({"a", "b"}, {5'000, 1'000}, std::nullopt, scope, 7, 3600s)},
      {"baseline", scoring_factors_key({"a", "b"}, w, MillisWindow{0, 0}, scope, 7, 3600s)},
      {"scope", scoring_factors_key({"a", "b"}, w, std::nullopt,
                                    admitted("K", {}, {}, "K", {"K"}), 7, 3600s)},
  };
  for (const auto& [name, key] : moved) EXPECT_NE(key.digest, base.digest) << name;
  // Entry 4 is the swapped window: its buckets match the base, and its digest differs through the
  // filter alone.
  EXPECT_EQ(moved[4].second.start_bucket, base.start_bucket);
  EXPECT_EQ(moved[4].second.end_bucket, base.end_bucket);
}

TEST(ReadCacheKeys, ScoringFilterDigestFollowsItsByteLayout) {
  std::vector<std::uint8_t> m;
  auto raw = [&](std::string_view t) { m.insert(m.end(), t.begin(), t.end()); };
  auto u64 = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  auto text = [&](std::string_view t) { u64(t.size()); raw(t); };
  const auto scope = admitted("K", {}, {}, "K", {"K"});
  // Eight different bytes, so writing them in the wrong order would change the digest.
  const std::uint64_t watermark = 0x0102030405060708ull;

  // Hashes sorted by bytes (duplicates kept), then each window start first, in milliseconds.
  raw(std::string_view("ScoringFactorsFilter:v1.0\0", 26));
  // Byte order puts "B" (0x42) before "a" (0x61), and both copies of "a" are kept, hence a count
  // of 3.
  u64(3), text("B"), text("a"), text("a");
  raw(std::string_view("|w\0", 3));
  // The start lies before the epoch and is hashed as two's complement; -5'000 ms falls in hour
  // bucket -1 and 7'200'000 ms in bucket 2.
  u64(static_cast<std::uint64_t>(-5'000)), u64(7'200'000);
  raw(std::string_view("|b\0\1", 4));
  u64(100), u64(200);
  raw(std::string_view("|iw\0", 4));
  u64(watermark);
  const CacheKey with_baseline = scoring_factors_key(
      {"a", "B", "a"}, {-5'000, 7'200'000}, MillisWindow{100, 200}, scope, watermark, 3600s);
  const CacheKey expected =
      cache_key("aggregate_scoring_factors_batch:v1.0", crypto::sha256(m),
                caller_scope_digest(scope), -5'000, 7'200'000, 3600s);
  EXPECT_EQ(with_baseline.digest, expected.digest);
  EXPECT_EQ(with_baseline.start_bucket, -1);
  EXPECT_EQ(with_baseline.end_bucket, 2);

  // Without a baseline: one byte 0 and no window after the marker.
  m.clear();
  raw(std::string_view("ScoringFactorsFilter:v1.0\0", 26));
  u64(1), text("a");
  raw(std::string_view("|w\0", 3));
  u64(0), u64(1);
  // The second zero byte says that no baseline was given, where the layout above has a 1 followed
  // by two instants.
  raw(std::string_view("|b\0\0", 4));
  raw(std::string_view("|iw\0", 4));
  u64(0);
  EXPECT_EQ(scoring_factors_key({"a"}, {0, 1}, std::nullopt, CallerScope::unauthenticated(), 0,
                                3600s)
                .digest,
            cache_key("aggregate_scoring_factors_batch:v1.0", crypto::sha256(m),
                      caller_scope_digest(CallerScope::unauthenticated()), 0, 1, 3600s)
                .digest);
}

// Each thread reads and writes under its own scope with otherwise equal requests, so an answer
// from another thread could arrive only through a shared key.
TEST(ReadCache, ThreadsUnderDifferentScopesNeverSeeAnotherScopesAnswer) {
  ReadCache cache;
  constexpr int kThreads = 8;
  std::vector<CallerScope> scopes;
  scopes.push_back(CallerScope::unauthenticated());
  for (int i = 1; i < kThreads; ++i) {
    const std::string k = "key-" + std::to_string(i);
    // Scopes that differ in one field only.
    scopes.push_back(i % 2 ? admitted("I", {}, {}, k, {k}) : admitted("I", {"f" + k}, {}, "K", {"K"}));
  }
  std::atomic<int> wrong{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // The watermark cycles through 0 to 4, giving each thread five keys of its own that it
        // revisits over its rounds.
        const CacheKey key = scoring_factors_key({"agent"}, {0, 1000}, std::nullopt, scopes[t],
                                                 static_cast<std::uint64_t>(round % 5), 3600s);
        if (auto got = cache.get_as<int>(key)) {
          ++hits;
          // The value names its owner: thread 3 at round 7 stores 32. The remainder stays below
          // 10, so no two threads share a value.
          if (*got != t * 10 + round % 5) ++wrong;
        } else {
          cache.put(key, value(t * 10 + round % 5), 16);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one hit, the count of wrong answers would be zero without proving anything.
  EXPECT_GT(hits.load(), 0);
  // Eight threads with five keys each make 40 entries; a smaller number would mean that scopes had
  // shared a key.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kThreads * 5));
}

}  // namespace
}  // namespace fenra::engine::cache


namespace fenra::engine::cache {
namespace {

// The identity a key speaks for, resolved from the directory, enters the scope's digest.
TEST(ReadCacheScopes, ResolvedAdmissionCarriesTheIdentityIntoTheDigest) {
  // Declared before dir, so it is still alive when the directory opened from it is destroyed.
  store::test::MemoryStore memory;
  const auto dir = memory.open();
  for (const char* key : {"owner", "laptop-1", "stranger"}) {
    // The comparison goes through std::string so that it looks at the characters and not at two
    // pointers.
    store::test::put(*dir, store::test::admissible(key, key == std::string("owner") ? "user" : "agent"));
  }
  records::IdentityOccurrence laptop;
  laptop.identity_key_id = "owner";
  laptop.occurrence_key_id = "laptop-1";
  laptop.device_class = "laptop";
  laptop.asserted_at = store::test::at("2026-01-01T00:00:00Z");
  // Binds laptop-1 to owner as one of its devices; stranger gets no such binding.
  dir->put_identity_occurrence_local(laptop);

  const CallerScope bound = store::read_query::resolve_caller_scope(*dir, "laptop-1");
  ASSERT_TRUE(bound.authenticated);
  // The lookup starts from the device key and ends at its owner, and the owner's key joins the
  // self keys as well.
  EXPECT_EQ(bound.authenticated->identity_key_id, "owner");
  EXPECT_TRUE(bound.authenticated->self_key_ids.contains("owner"));

  const CallerScope unknown = store::read_query::resolve_caller_scope(*dir, "stranger");
  ASSERT_TRUE(unknown.authenticated);
  // A key without a binding speaks for itself and still counts as authenticated.
  EXPECT_EQ(unknown.authenticated->identity_key_id, "stranger");

  // The same admission but for the identity field alone digests differently.
  CallerScope other_identity = bound;
  // Changes one field of a copy, so any difference between the digests comes from the identity
  // alone.
  other_identity.authenticated->identity_key_id = "someone-else";
  EXPECT_NE(caller_scope_digest(bound), caller_scope_digest(other_identity));
  EXPECT_NE(caller_scope_digest(bound), caller_scope_digest(CallerScope::unauthenticated()));
}

}  // namespace
}  // namespace fenra::engine::cache
