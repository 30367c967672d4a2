// The per-store verdict cache on a monotonic clock the test drives: freshness up to the minute,
// the sweep of a full map, sixteen threads sharing it, a thread that fails inside a put, and a
// verdict replaced while others read it.

#include "fenra/federation/admission/admission_verdict_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fenra::federation::admission {
namespace {

using namespace std::chrono_literals;
using Clock = AdmissionVerdictCache::Clock;

// A clock that moves only when the test moves it; `fail_next` makes the next reading throw, and
// `fail_next_here` the next reading on the thread that sets it.
struct DrivenClock {
  std::atomic<Clock::rep> ticks{Clock::duration(1h).count()};
  std::atomic<bool> fail_next{false};
  inline static thread_local bool fail_next_here = false;
  Clock::time_point now() {
    if (std::exchange(fail_next_here, false) || fail_next.exchange(false))
      throw std::runtime_error("clock unavailable");
    return Clock::time_point(Clock::duration(ticks.load()));
  }
  void advance(Clock::duration by) { ticks += by.count(); }
  AdmissionVerdictCache::ClockSource source() {
    return [this] { return now(); };
  }
};

TEST(AdmissionVerdictCache, AnEntryAnswersForAMinuteAndStaysWhenStale) {
  DrivenClock clock;
  AdmissionVerdictCache cache(clock.source());
  EXPECT_EQ(cache.get("k"), std::nullopt);
  cache.put("k", true);
  cache.put("other", false);
  EXPECT_EQ(cache.get("k"), true);
  EXPECT_EQ(cache.get("other"), false);
  clock.advance(60s - 1ns);
  EXPECT_EQ(cache.get("k"), true);
  clock.advance(1ns);
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);  // stale, not removed
  cache.put("k", false);        // replaces, fresh again
  EXPECT_EQ(cache.get("k"), false);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(AdmissionVerdictCache, TheProcessClockServesWhenNoneIsGiven) {
  AdmissionVerdictCache cache;
  cache.put("k", false);
  EXPECT_EQ(cache.get("k"), false);
  EXPECT_EQ(cache.get("other"), std::nullopt);
}

TEST(AdmissionVerdictCache, AnEntryStoredAfterTheReadingCountsAsFresh) {
  DrivenClock clock;
  AdmissionVerdictCache cache(clock.source());
  cache.put("k", true);
  clock.advance(-5s);
  EXPECT_EQ(cache.get("k"), true);
}

TEST(AdmissionVerdictCache, AFullMapIsSweptOnlyOfStaleEntriesAndOtherwiseStoresNothing) {
  DrivenClock clock;
  AdmissionVerdictCache cache(clock.source());
  cache.put("old", true);
  clock.advance(1s);
  for (std::size_t i = 1; i < AdmissionVerdictCache::kCapacity; ++i)
    cache.put("k" + std::to_string(i), true);
  ASSERT_EQ(cache.size(), AdmissionVerdictCache::kCapacity);

  // Every entry fresh: nothing stored, not even a replacement.
  cache.put("new", true);
  cache.put("k1", false);
  EXPECT_EQ(cache.get("new"), std::nullopt);
  EXPECT_EQ(cache.get("k1"), true);
  EXPECT_EQ(cache.size(), AdmissionVerdictCache::kCapacity);

  // "old" turns a minute old: the next put sweeps it alone and stores its own entry.
  clock.advance(59s);
  EXPECT_EQ(cache.get("old"), std::nullopt);
  cache.put("new", false);
  EXPECT_EQ(cache.size(), AdmissionVerdictCache::kCapacity);
  EXPECT_EQ(cache.get("new"), false);
  EXPECT_EQ(cache.get("k2"), true);
}

TEST(AdmissionVerdictCache, SixteenThreadsShareItAndOneFailingInsideAPutLeavesItWorking) {
  DrivenClock clock;
  AdmissionVerdictCache cache(clock.source());
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::atomic<int> failures{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::string own = "key-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const bool verdict = (i % 2) == 0;
        // This put, and no other thread's reading, fails under the lock.
        if (t == 0 && i == kRounds / 2) DrivenClock::fail_next_here = true;
        try {
          cache.put(own, verdict);
        } catch (const std::runtime_error&) {
          ++failures;
          continue;
        }
        // Only this thread writes its key: once the put returned, nothing older may answer.
        if (cache.get(own) != verdict) ++wrong;
        (void)cache.get("key-" + std::to_string((t + 1) % kThreads));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(failures.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kThreads));
  cache.put("after", true);  // the lock was released by the failing put
  EXPECT_EQ(cache.get("after"), true);
}

TEST(AdmissionVerdictCache, AVerdictReplacedWhileReadersAskIsNeverAnsweredOldAfterThePut) {
  DrivenClock clock;
  AdmissionVerdictCache cache(clock.source());
  constexpr int kReaders = 15;
  constexpr int kRounds = 500;
  cache.put("holder", false);
  std::atomic<int> stale{0};
  std::barrier written(kReaders + 1);
  std::barrier asked(kReaders + 1);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int round = 1; round <= kRounds; ++round) {
        // Asked while the put runs: either verdict may answer.
        (void)cache.get("holder");
        written.arrive_and_wait();
        // Asked after the put returned: only the new verdict.
        if (cache.get("holder") != ((round % 2) == 1)) ++stale;
        asked.arrive_and_wait();
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    cache.put("holder", (round % 2) == 1);
    written.arrive_and_wait();
    asked.arrive_and_wait();
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace fenra::federation::admission
