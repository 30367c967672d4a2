// The blackhole consult of the send path: a rule in force refuses with its fields and is
// counted in the background; an expired rule is reclaimed on the spot and lets the send pass;
// an unreadable table refuses; the table is cached for 2 s and re-read after an invalidation.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "transport/blackhole_consult.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Hash = std::array<std::uint8_t, 16>;

const Hash kPeer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Hash kOther{0xee};

// An in-memory store whose methods each take the mutex, because hits arrive from a background
// thread while the test reads the same rows. The three fail flags let a test break one operation
// and leave the others working.
class Rules final : public BlackholeStore {
 public:
  std::vector<BlackholeRecord> blackhole_list() override {
    std::lock_guard lock(mutex);
    // Counted before the failure check, so a read that throws counts as a read too.
    ++lists;
    if (fail_list) throw base::Error("directory unreachable");
    return rules;
  }
  void blackhole_remove(const Hash& hash) override {
    std::lock_guard lock(mutex);
    if (fail_remove) throw base::Error("remove refused");
    std::erase_if(rules, [&](const BlackholeRecord& r) { return r.identity_hash == hash; });
  }
  void blackhole_record_hit(const Hash& hash) override {
    std::lock_guard lock(mutex);
    if (fail_hit) throw base::Error("hit refused");
    for (auto& r : rules)
      if (r.identity_hash == hash) ++r.hits;
  }
  // No `until` makes a permanent rule. Hits start at 0, so a later count of 1 comes from the
  // consult alone.
  void add(Hash hash, std::optional<base::Instant> until, std::optional<std::string> reason) {
    std::lock_guard lock(mutex);
    rules.push_back({hash, until, std::move(reason), 0, base::Instant::now()});
  }
  // An unknown hash and a rule that was never hit both give 0.
  std::uint64_t hits_of(const Hash& hash) {
    std::lock_guard lock(mutex);
    for (const auto& r : rules)
      if (r.identity_hash == hash) return r.hits;
    return 0;
  }
  std::mutex mutex;
  std::vector<BlackholeRecord> rules;
  int lists = 0;
  bool fail_list = false, fail_remove = false, fail_hit = false;
};

// Turns the consult's throw into a value: nothing means the send may proceed. Any exception that
// is not a TransportError escapes and fails the test.
std::optional<TransportError> refusal(BlackholeConsult& consult, const Hash& hash) {
  try {
    consult.consult(hash);
    return std::nullopt;
  } catch (const TransportError& e) {
    return e;
  }
}

using fenra::test_support::eventually;

TEST(BlackholeConsult, RuleInForceRefusesAndIsCounted) {
  auto rules = std::make_shared<Rules>();
  rules->add(kPeer, std::nullopt, "spam \"x\"");
  // The far date keeps this rule in force, and the half second checks the printed form: `.5Z`
  // comes back as `.500+00:00`.
  rules->add(kOther, base::parse_rfc3339("2100-01-01T00:00:00.5Z"), std::nullopt);
  BlackholeConsult consult(rules);

  const auto refused = refusal(consult, kPeer);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), TransportError::Kind::PeerBlackholed);
  EXPECT_EQ(std::string(refused->what()),
            "peer blackholed: identity_hash=[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
            "16] reason=Some(\"spam \\\"x\\\"\") until=None");
  // The hit is recorded in the background, so it may not be there yet when the refusal returns;
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return rules->hits_of(kPeer) == 1; }));

  const auto until_refused = refusal(consult, kOther);
  ASSERT_TRUE(until_refused);
  EXPECT_TRUE(std::string(until_refused->what())
                  .ends_with(" reason=None until=Some(\"2100-01-01T00:00:00.500+00:00\")"))
      << until_refused->what();

  EXPECT_FALSE(refusal(consult, Hash{0x77})) << "no rule: the send proceeds";
  EXPECT_EQ(rules->lists, 1) << "three consults within 2 s read the table once";

  // A hit the directory cannot record leaves the refusal as it was and says so.
  base::log::Capture capture;
  // Set only after the first hit on kPeer was seen, so that count cannot be lost to this failure.
  rules->fail_hit = true;
  const auto still = refusal(consult, kPeer);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->kind(), TransportError::Kind::PeerBlackholed);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture.events())
      if (e.message.starts_with("blackhole_record_hit failed; the rule blocked the send correctly"))
        return true;
    return false;
  }));
}

TEST(BlackholeConsult, ExpiredRuleReclaimedAndSendProceeds) {
  // A successful reclaim is logged at debug, so the level is lowered here and set to info again at
  // the end.
  base::log::set_level(base::log::Level::kDebug);
  for (const bool removal_fails : {false, true}) {
    SCOPED_TRACE(removal_fails ? "removal fails" : "removal succeeds");
    auto rules = std::make_shared<Rules>();
    base::Instant past = base::Instant::now();
    past.seconds -= 1;
    rules->add(kPeer, past, "old");
    rules->fail_remove = removal_fails;
    BlackholeConsult consult(rules);
    base::log::Capture capture;
    // The send passes in both runs: failing to delete an expired row must not turn into a refusal.
    EXPECT_FALSE(refusal(consult, kPeer));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "fenra_edge::transport::reticulum");
    if (removal_fails) {
      EXPECT_EQ(events[0].level, base::log::Level::kWarn);
      EXPECT_EQ(events[0].message,
                "expired blackhole rule consulted but could not be reclaimed; send proceeds — "
                "the row lingers until the next consult or background prune");
      EXPECT_EQ(rules->rules.size(), 1u) << "the rule lingers";
    } else {
      EXPECT_EQ(events[0].level, base::log::Level::kDebug);
      EXPECT_EQ(events[0].message,
                "expired blackhole rule reclaimed at consult time (opportunistic prune)");
      EXPECT_TRUE(rules->rules.empty());
    }
    // The reclaim invalidated the cache: the next consult reads the table again.
    EXPECT_FALSE(refusal(consult, kPeer));
    // One read for each consult. When the removal failed, the second read finds the same expired
    // row and still lets the send pass.
    EXPECT_EQ(rules->lists, 2);
  }
  base::log::set_level(base::log::Level::kInfo);
}

TEST(BlackholeConsult, UnreadableTableRefusesEvenWithoutRules) {
  auto rules = std::make_shared<Rules>();
  // The table holds no rule at all, so the refusal below can only come from the failed read: the
  // consult fails closed.
  rules->fail_list = true;
  BlackholeConsult consult(rules);
  const auto refused = refusal(consult, kPeer);
  ASSERT_TRUE(refused);
  // The kind is Io and not PeerBlackholed, which lets a caller tell an unreadable table from a
  // rule that matched.
  EXPECT_EQ(refused->kind(), TransportError::Kind::Io);
  EXPECT_EQ(std::string(refused->what()),
            "transport-level i/o error: blackhole_list (check): directory unreachable");

  BlackholeConsult without_store(nullptr);
  EXPECT_FALSE(refusal(without_store, kPeer)) << "no rule store: nothing is blackholed";
}

TEST(BlackholeConsult, CachedForTwoSecondsAndReReadAfterInvalidation) {
  auto rules = std::make_shared<Rules>();
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda shares the time point with the test, so moving `*now` moves the consult's clock
  // without sleeping.
  BlackholeConsult consult(rules, [now] { return *now; });
  // Reads the empty table at a time t, from which the 2 s are counted.
  EXPECT_FALSE(refusal(consult, kPeer));
  // Written straight into the directory: the cached table does not have it yet...
  rules->add(kPeer, std::nullopt, std::nullopt);
  *now += 1999ms;
  EXPECT_FALSE(refusal(consult, kPeer));
  // ...a clock that went back keeps the cache...
  *now -= 10s;
  // The clock is now at t - 8.001 s; a negative age counts as fresh.
  EXPECT_FALSE(refusal(consult, kPeer));
  EXPECT_EQ(rules->lists, 1);
  // ...and 2 s after the read it binds.
  *now += 12s;
  // The clock is at t - 8.001 s + 12 s = t + 3.999 s, past the 2 s, so the table is read again and
  // the rule is found.
  EXPECT_TRUE(refusal(consult, kPeer));
  EXPECT_EQ(rules->lists, 2);

  // A rule removed through the edge invalidates the cache: it stops binding at once.
  {
    std::lock_guard lock(rules->mutex);
    rules->rules.clear();
  }
  consult.invalidate();
  // The clock has not moved since the last read, so only the invalidation can explain the third
  // read.
  EXPECT_FALSE(refusal(consult, kPeer));
  EXPECT_EQ(rules->lists, 3);
}

}  // namespace
}  // namespace fenra::edge::transport
