// The peer write quota: which budget each class of write is charged to, the order its buckets
// are tested in, retry-after arithmetic, the tracked-peer bound and the observation counters.

#include "fenra/federation/admission/peer_write_quota.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/admission/peer_write_verdict.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::admission {
namespace {

using Quota = PeerWriteQuota;
using Class = Quota::TrafficClass;
using records::RateLimitReason;
using namespace std::chrono_literals;

const Quota::Clock::time_point t0{};

// Admits `count` records of `key` at one instant; returns how many passed.
int admit_many(Quota& quota, std::string_view key, Class traffic, int count,
               Quota::Clock::time_point now, std::uint64_t bytes = 1536) {
  int passed = 0;
  for (int i = 0; i < count; ++i)
    if (!quota.check(key, traffic, bytes, now)) ++passed;
  return passed;
}

TEST(PeerWriteQuota, OneAuthorGetsItsBurstThenTheNextRecordWaitsOneSecond) {
  Quota quota({}, t0);
  // The first record is charged to the untracked tail, the other 599 to the author's own set
  // (which starts full less the first record).
  EXPECT_EQ(admit_many(quota, "author", Class::Peer, 600, t0), 600);
  const auto refused = quota.check("author", Class::Peer, 1536, t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Quota::Refusal{RateLimitReason::PeerBurst, 1}));
  // A tenth of a second refills one record.
  EXPECT_FALSE(quota.check("author", Class::Peer, 1536, t0 + 100ms));

  const records::PeerQuotaObservation seen = quota.observation(t0);
  EXPECT_EQ(seen.tracked_peers, 1u);
  EXPECT_EQ(seen.slot_denials, 0u);
  EXPECT_EQ(seen.refusals_by_budget.peer, 1u);
  EXPECT_EQ(seen.refusals_by_budget.node, std::nullopt);
  EXPECT_EQ(seen.refused_keys_in_window, 1u);
  // The refused key leaves the window after 60 seconds.
  EXPECT_EQ(quota.observation(t0 + 61s).refused_keys_in_window, 0u);
}

TEST(PeerWriteQuota, UntrackedAuthorsShareTheTailUntilTracked) {
  Quota quota({}, t0);
  // 600 distinct first-time authors exhaust the shared tail; the 601st newcomer is refused on
  // it while an already tracked author still passes on its own set.
  for (int i = 0; i < 600; ++i)
    ASSERT_FALSE(quota.check("a" + std::to_string(i), Class::Peer, 1536, t0));
  const auto refused = quota.check("newcomer", Class::Peer, 1536, t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, RateLimitReason::UntrackedTailBurst);
  EXPECT_FALSE(quota.check("a7", Class::Peer, 1536, t0));
  EXPECT_EQ(quota.observation(t0).tracked_peers, 600u);
  EXPECT_EQ(quota.observation(t0).refusals_by_budget.untracked_tail, 1u);
}

TEST(PeerWriteQuota, ARotatingKeyFloodStaysWithinBothBounds) {
  Quota quota({}, t0);
  // 40,000 first-time authors, one a millisecond: the shared tail admits its burst and then ten
  // a second, so the tracked table grows slowly while the refused keys fill their map to its cap.
  int admitted = 0;
  for (int i = 0; i < 40'000; ++i) {
    const auto now = t0 + std::chrono::milliseconds(i);
    if (!quota.check("flood-" + std::to_string(i), Class::Peer, 1536, now)) ++admitted;
  }
  const auto end = t0 + 40s;
  const records::PeerQuotaObservation seen = quota.observation(end);
  EXPECT_EQ(seen.tracked_peers, static_cast<std::uint64_t>(admitted));
  EXPECT_LE(seen.tracked_peers, Quota::kTrackedPeerCap);
  EXPECT_EQ(seen.refused_keys_in_window, Quota::kRefusedKeyCap);
  EXPECT_EQ(seen.refusals_by_budget.untracked_tail, 40'000u - static_cast<unsigned>(admitted));
  EXPECT_EQ(seen.slot_denials, 0u);
  // Roughly the burst plus ten a second of the 40 seconds.
  EXPECT_GE(admitted, 600 + 390);
  EXPECT_LE(admitted, 600 + 401);
  // Once the window has passed, the next refusals find the map emptied of the stale keys.
  const auto after = end + 61s;
  EXPECT_EQ(admit_many(quota, "", Class::UntrackedTail, 600, after), 600);
  for (int i = 0; i < 100; ++i) quota.check("late-" + std::to_string(i), Class::Peer, 1536, after);
  EXPECT_EQ(quota.observation(after).refused_keys_in_window, 100u);
}

TEST(PeerWriteQuota, AFullTableIsPrunedOfRefilledPeersBeforeANewAuthorIsTracked) {
  Quota quota({}, t0);
  // Filling the table takes the tail 8192 records: its burst, then ten a second.
  auto now = t0;
  for (std::size_t i = 0; i < Quota::kTrackedPeerCap; now += 100ms) {
    if (!quota.check("p" + std::to_string(i), Class::Peer, 1536, now)) ++i;
  }
  ASSERT_EQ(quota.observation(now).tracked_peers, Quota::kTrackedPeerCap);
  // Long after, every tracked set has refilled: the next newcomer finds the table pruned.
  const auto later = now + 3600s;
  EXPECT_FALSE(quota.check("newcomer", Class::Peer, 1536, later));
  const records::PeerQuotaObservation seen = quota.observation(later);
  EXPECT_EQ(seen.tracked_peers, 1u);
  EXPECT_EQ(seen.slot_denials, 0u);
}

TEST(PeerWriteQuota, ReservedTrafficIgnoresAnExhaustedNodeBudget) {
  Quota quota({}, t0);
  // Drain the node's records burst (6,000) through node-only traffic.
  EXPECT_EQ(admit_many(quota, "n", Class::NodeOnly, 6000, t0), 6000);
  const auto node = quota.check("peer", Class::Peer, 1536, t0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->reason, RateLimitReason::NodeBurst);
  // The refused peer record touched nothing: no peer is tracked from it.
  EXPECT_EQ(quota.observation(t0).tracked_peers, 0u);
  EXPECT_FALSE(quota.check("peer", Class::Reserved, 1536, t0));
  EXPECT_EQ(quota.observation(t0).refusals_by_budget.node, 1u);
}

TEST(PeerWriteQuota, ClassifiesAccordHoldersReservedDimensionsAndPeers) {
  Quota quota({"holder"}, t0);
  struct Case {
    std::string_view key;
    std::optional<std::string_view> dimension;
    Class expected;
  } cases[] = {
      {"holder", "accord:vote", Class::UntrackedTail},  // the seed key wins over the dimension
      {"k", "accord:vote", Class::Reserved},
      {"k", "objection:raised", Class::Reserved},
      {"k", "objection", Class::Peer},  // the prefix includes its colon
      {"k", "trust:accepts:v1", Class::Peer},
      {"k", std::nullopt, Class::Peer},
  };
  for (const Case& c : cases) EXPECT_EQ(quota.classify(c.key, c.dimension), c.expected) << c.key;
  // An accord holder never gets a set of its own.
  EXPECT_FALSE(quota.check("holder", quota.classify("holder", std::nullopt), 1536, t0));
  EXPECT_EQ(quota.observation(t0).tracked_peers, 0u);
}

TEST(PeerWriteQuota, RetryAfterIsTheShortfallOverTheRefillRoundedUp) {
  Quota quota({}, t0);
  ASSERT_FALSE(quota.check("k", Class::Peer, 1536, t0));  // becomes tracked
  // Bytes: a 9,216,001-byte record never fits the peer bytes burst (after the node's own
  // bytes burst, which is larger): retry-after = ceil((9,216,001 - level) / 153,600).
  const auto big = quota.check("k", Class::Peer, 9216001, t0);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->reason, RateLimitReason::PeerBytesBurst);
  // The tracked set holds 9,216,000 - 1,536 bytes: the shortfall is 1,537 bytes, one second.
  EXPECT_EQ(big->retry_after_seconds, 1u);
  const auto huge = quota.check("k", Class::Peer, 92160001, t0);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->reason, RateLimitReason::NodeBytesBurst);
  // The node set holds 92,160,000 - 1,536: shortfall 1,537 at 1,536,000 per second.
  EXPECT_EQ(huge->retry_after_seconds, 1u);
}

TEST(PeerWriteQuota, ASteadyTenPerSecondRunsOutOfTheSustainedHorizon) {
  Quota quota({}, t0);
  ASSERT_FALSE(quota.check("k", Class::Peer, 1536, t0));
  // Spread 14,399 more records over time so the burst bucket never runs dry but the
  // sustained one (refilling 1/6 per second) does: 10 records a second for 1,439.9 s.
  Quota::Clock::time_point now = t0;
  std::optional<Quota::Refusal> refused;
  for (int i = 0; i < 20000 && !refused; ++i) {
    now += 100ms;
    refused = quota.check("k", Class::Peer, 1536, now);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, RateLimitReason::PeerSustained);
  EXPECT_GE(refused->retry_after_seconds, 1u);
  EXPECT_LE(refused->retry_after_seconds, 6u);  // less than one record short
}

TEST(PeerWriteQuota, PruneDropsOnlyPeersWhoseFourBucketsRefilled) {
  std::unordered_map<std::string, Quota::TrackedPeer> table;
  table["idle"] = {{600, 14400, 9216000, 221184000}, t0};
  table["recent"] = {{599, 14399, 9214464, 221182464}, t0};
  Quota::prune_refilled_peers(table, t0 + 1s);
  // One sustained record refills in six seconds: "recent" stays, unchanged.
  EXPECT_FALSE(table.contains("idle"));
  ASSERT_TRUE(table.contains("recent"));
  EXPECT_EQ(table["recent"].levels[1], 14399);
  Quota::prune_refilled_peers(table, t0 + 700s);
  EXPECT_TRUE(table.empty());
}

// The prune's edge cases as one table: an entry goes only when all four budgets would be full
// now, a refilled-at instant after now counts no time, and kept entries are left as stored.
TEST(PeerWriteQuota, PruneEdgeCases) {
  const Quota::Clock::time_point t1 = t0 + 100s;
  const std::array<double, 4> full = {600, 14400, 9216000, 221184000};
  std::array<double, 4> bytes_short = full;
  bytes_short[3] -= 2561;  // 2,560 bytes refill per second
  std::array<double, 4> one_write_short = full;
  one_write_short[0] -= 1;
  const struct {
    const char* what;
    std::array<double, 4> levels;
    Quota::Clock::time_point refilled_at;
    Quota::Clock::time_point now;
    bool removed;
  } cases[] = {
      {"full, no time passed", full, t1, t1, true},
      {"full, refilled after now", full, t1 + 5s, t1, true},
      {"one write short, refilled after now", one_write_short, t1 + 5s, t1, false},
      {"one write short, 0.2 s later", one_write_short, t1, t1 + 200ms, true},
      {"2,561 bytes short, 1 s later", bytes_short, t1, t1 + 1s, false},
      {"2,561 bytes short, 2 s later", bytes_short, t1, t1 + 2s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unordered_map<std::string, Quota::TrackedPeer> table;
    table["p"] = {c.levels, c.refilled_at};
    Quota::prune_refilled_peers(table, c.now);
    EXPECT_EQ(table.empty(), c.removed);
    if (!c.removed) {
      EXPECT_EQ(table["p"].levels, c.levels);
      EXPECT_EQ(table["p"].refilled_at, c.refilled_at);
    }
  }
}

TEST(PeerWriteQuota, ChargesThrowTheRateLimitedError) {
  Quota quota;
  for (int i = 0; i < 600; ++i) quota.charge_write("k", std::nullopt, 10);
  try {
    quota.charge_write("k", std::nullopt, 10);
    FAIL() << "expected a refusal";
  } catch (const records::FederationError& error) {
    const auto* limited = error.get<records::federation_error::RateLimited>();
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->reason, RateLimitReason::PeerBurst);
    EXPECT_STREQ(error.what(), "rate limited (peer_burst): retry after 1s");
  }
}

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

// Groups by member, and a count of the group reads.
class Groups : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<std::string> self;
  std::map<std::string, std::vector<std::string>, std::less<>> families, communities;
  mutable int reads = 0;
  bool down = false;

  std::optional<std::string> node_key_id() const override { return self; }
  std::vector<std::string> active_family_key_ids_for(std::string_view key) const override {
    return read(families, key);
  }
  std::vector<std::string> active_community_key_ids_for(std::string_view key) const override {
    return read(communities, key);
  }

 private:
  std::vector<std::string> read(
      const std::map<std::string, std::vector<std::string>, std::less<>>& of,
      std::string_view key) const {
    ++reads;
    if (down) throw records::FederationError::backend("groups down");
    const auto it = of.find(key);
    return it == of.end() ? std::vector<std::string>{} : it->second;
  }
};

TEST(PeerWriteVerdict, APeerOnASharedRosterWritesUnderItsOwnBudget) {
  Groups dir;
  dir.families = {{"me", {"f1", "f2"}}, {"kin", {"f2"}}, {"stranger", {"f9"}}};
  dir.communities = {{"me", {"c1"}}, {"neighbour", {"c1"}}};
  EXPECT_FALSE(peer_write_verdict(dir, "", "kin"));  // this node's key unset
  EXPECT_TRUE(peer_write_verdict(dir, "me", "kin"));
  EXPECT_TRUE(peer_write_verdict(dir, "me", "neighbour"));
  EXPECT_FALSE(peer_write_verdict(dir, "me", "stranger"));
  EXPECT_FALSE(peer_write_verdict(dir, "me", "nobody"));
}

TEST(PeerWriteVerdict, TheQuotaAnswersFromItsCacheForAMinute) {
  Groups dir;
  dir.self = "me";
  dir.families = {{"me", {"f1"}}, {"kin", {"f1"}}};
  Quota quota;
  EXPECT_TRUE(quota.peer_write_verdict(dir, "kin"));
  const int computed = dir.reads;
  dir.families.erase("kin");  // the peer leaves; the cached verdict stands for its minute
  EXPECT_TRUE(quota.peer_write_verdict(dir, "kin"));
  EXPECT_EQ(dir.reads, computed);
  EXPECT_EQ(quota.verdict_cache().get("kin"), true);

  // A failing read propagates and is not remembered.
  dir.down = true;
  EXPECT_THROW(quota.peer_write_verdict(dir, "other"), records::FederationError);
  EXPECT_EQ(quota.verdict_cache().get("other"), std::nullopt);
}

#endif

}  // namespace
}  // namespace fenra::federation::admission
