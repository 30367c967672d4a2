/*
 * Exercises the validity window of a cached standing and the cache that keeps standings by
 * fingerprint and liveness by community. Both sides are bounded by kMaxEntries and make room by
 * emptying completely instead of evicting single entries. They differ in the trigger: an insert
 * into full standings empties them even for a known key, while full liveness is emptied only by a
 * community not yet held. The tests therefore fill each side exactly to the limit before checking
 * what survives.
 */
#include "fenra/records/standing_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::records {
namespace {

base::Instant at(std::int64_t seconds) { return base::Instant{seconds, 0}; }

StandingCacheEntry entry(std::int64_t from, std::optional<std::int64_t> until,
                         CommunityStanding standing = community_standing::Absent{}) {
  return {std::move(standing), at(from), until ? std::optional(at(*until)) : std::nullopt};
}

TEST(StandingHoldsAt, WindowIsClosedAtFromAndOpenAtUntil) {
  struct Case {
    std::int64_t from;
    std::optional<std::int64_t> until;
    base::Instant when;
    bool holds;
  };
  // With from 10 and until 20, second 10 holds and second 20 does not, yet one nanosecond before
  // 20 is still inside. Without an until the window never closes.
  const Case cases[] = {
      {10, 20, at(10), true},
      {10, 20, at(19), true},
      {10, 20, at(20), false},
      {10, 20, at(9), false},
      {10, std::nullopt, at(10), true},
      {10, std::nullopt, at(9), false},
      {10, 20, base::Instant{19, 999'999'999}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when.seconds);
    EXPECT_EQ(standing_holds_at(entry(c.from, c.until), c.when), c.holds);
  }
}

TEST(StandingCacheTest, StandingsReplaceAndEmptyWhenFullEvenForAKnownFingerprint) {
  StandingCache cache;
  EXPECT_EQ(cache.find_standing("f0"), std::nullopt);
  cache.insert_standing("f0", entry(1, std::nullopt));
  // Below the limit a second insert under the same key overwrites the first, so the count stays at
  // 1.
  cache.insert_standing("f0", entry(2, 5, community_standing::NotTrustRoot{"why"}));
  ASSERT_TRUE(cache.find_standing("f0"));
  EXPECT_EQ(cache.find_standing("f0")->standing,
            CommunityStanding(community_standing::NotTrustRoot{"why"}));
  EXPECT_EQ(cache.standing_count(), 1u);

  // Starts at 1 because "f0" is already held; the loop then lands exactly on the limit without
  // setting off the emptying.
  for (std::size_t i = 1; i < StandingCache::kMaxEntries; ++i) {
    cache.insert_standing("f" + std::to_string(i), entry(1, std::nullopt));
  }
  EXPECT_EQ(cache.standing_count(), StandingCache::kMaxEntries);
  cache.insert_standing("f7", entry(3, std::nullopt));  // already a key: still empties
  EXPECT_EQ(cache.standing_count(), 1u);
  EXPECT_EQ(cache.find_standing("f0"), std::nullopt);
  EXPECT_EQ(cache.find_standing("f7")->from, at(3));
}

TEST(StandingCacheTest, LivenessReturnsThePreviousValueAndEmptiesOnlyForANewCommunity) {
  StandingCache cache;
  // An empty result means no earlier observation, which differs from an earlier false.
  EXPECT_EQ(cache.observe_liveness("c0", true), std::nullopt);
  EXPECT_EQ(cache.observe_liveness("c0", false), std::optional(true));
  EXPECT_EQ(cache.observe_liveness("c0", false), std::optional(false));

  for (std::size_t i = 1; i < StandingCache::kMaxEntries; ++i) {
    cache.observe_liveness("c" + std::to_string(i), true);
  }
  EXPECT_EQ(cache.liveness_count(), StandingCache::kMaxEntries);
  // A known community updates in place when the map is full.
  EXPECT_EQ(cache.observe_liveness("c9", false), std::optional(true));
  EXPECT_EQ(cache.liveness_count(), StandingCache::kMaxEntries);
  // A new one empties it first: every earlier observation is forgotten.
  EXPECT_EQ(cache.observe_liveness("new", true), std::nullopt);
  EXPECT_EQ(cache.liveness_count(), 1u);
  // "c0" was last seen as false, so an empty result here proves that the emptying dropped it.
  EXPECT_EQ(cache.observe_liveness("c0", true), std::nullopt);
}

}  // namespace
}  // namespace fenra::records
