/*
 * Checks the lock helper that hands out tracked guards: a second lock by the holding thread throws
 * at once, other threads wait as usual, and a mutex whose holder was unwound by an exception can
 * still be taken. What a thread holds is counted per thread, while the poison warning is given
 * once per process. That makes the order of steps and the choice of thread part of each test.
 */
#include "bravindle/core/sync_ext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"

namespace bravindle {
namespace {

namespace log = fenra::base::log;

// Formats the pointer with %p so that it can be compared with the address in the error text and in
// the log field.
std::string address(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// The tests count events exactly, so events logged under other targets must not get in.
std::vector<log::Event> from_sync(const log::Capture& capture) {
  std::vector<log::Event> out;
  for (const auto& e : capture.events()) {
    if (e.target == "bravindle_std::sync_ext") out.push_back(e);
  }
  return out;
}

// Keeps two cases apart: a field without a value gives an empty string, a field that is not there
// gives "<absent>".
std::string field(const log::Event& e, const std::string& name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value.value_or("");
  }
  return "<absent>";
}

TEST(LockDiscipline, ARelockOnTheSameThreadFailsAtOnceNamingTheMutex) {
  RecoverableMutex a, b;
  log::Capture capture;
  auto ga = lock_recovering(a);
  auto gb = lock_recovering(b);
  EXPECT_TRUE(ga.tracked());
  try {
    // Must throw before it waits. The holder is this same thread, so a real wait would never end
    // and the test would hang.
    auto again = lock_recovering(a);
    FAIL() << "relocked";
  } catch (const ReentrantLockError& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("re-entrant lock: this thread already holds the mutex at " + address(&a) +
                          " and is locking it again, which can never succeed",
                      0),
              0u)
        << m;
    // Two, because a and b are both held and the refused attempt is not counted.
    EXPECT_NE(m.find("This thread holds 2 lock(s)."), std::string::npos);
    EXPECT_NE(m.find("The usual cause is a CoreProcessor hook calling back into the node it runs "
                     "inside"),
              std::string::npos);
  }
  const auto events = from_sync(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kError);
  EXPECT_EQ(field(events[0], "event"), "REENTRANT_LOCK");
  EXPECT_EQ(field(events[0], "mutex"), address(&a));
  EXPECT_EQ(field(events[0], "held_depth"), "2");
}

TEST(LockDiscipline, ReleasesInAnyOrderKeepTheListExact) {
  RecoverableMutex a, b, c;
  // Optionals let the guards be released in a chosen order. Starting with the middle one shows
  // that a release removes its own mutex and not simply the latest.
  std::optional<TrackedGuard> ga(lock_recovering(a)), gb(lock_recovering(b)), gc(lock_recovering(c));
  gb.reset();
  // b is no longer held: taking it again works; a and c still refuse.
  { auto again = lock_recovering(b); }
  EXPECT_THROW(lock_recovering(a), ReentrantLockError);
  EXPECT_THROW(lock_recovering(c), ReentrantLockError);
  ga.reset();
  { auto again = lock_recovering(a); }
  EXPECT_THROW(lock_recovering(c), ReentrantLockError);
  gc.reset();
  { auto again = lock_recovering(c); }
}

TEST(LockDiscipline, AnotherThreadWaitsForTheHolder) {
  RecoverableMutex a;
  std::atomic<bool> entered{false};
  std::optional<TrackedGuard> held(lock_recovering(a));
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    // Published before the lock call, since the thread cannot report anything once it is blocked.
    // Zero means that it has not got this far.
    tid = fenra::test_support::kernel_thread_id();
    auto g = lock_recovering(a);
    entered = true;
  });
  // The other thread has gone to sleep on the lock.
  EXPECT_TRUE(fenra::test_support::eventually(
      [&] { return tid.load() != 0 && fenra::test_support::sleeps_in_kernel(tid.load()); }));
  // Checked only after the thread was seen asleep; earlier, a false value could just mean that it
  // had not started.
  EXPECT_FALSE(entered.load());
  // Has to come before the join, which would otherwise wait for a thread that waits for this
  // guard.
  held.reset();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(LockDiscipline, BeyondThirtyTwoLocksTrackingStopsWithOneNotice) {
  // A new thread starts with no locks held, so the limit is reached at a known index.
  std::thread([] {
    std::list<RecoverableMutex> mutexes(34);
    // Declared after the mutexes and therefore destroyed first, so each guard unlocks a mutex that
    // still exists.
    std::vector<TrackedGuard> guards;
    log::Capture capture;
    for (auto& m : mutexes) guards.push_back(lock_recovering(m));
    // Guards 0 to 31 are tracked, 32 and 33 are not. Both still get their lock, yet only one event
    // is logged for the two.
    for (std::size_t i = 0; i < guards.size(); ++i) EXPECT_EQ(guards[i].tracked(), i < 32) << i;
    const auto events = from_sync(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "event"), "LOCK_DEPTH_OVERFLOW");
    EXPECT_EQ(field(events[0], "max_depth"), "32");
    EXPECT_EQ(field(events[0], "tripwire"), "inactive");
  }).join();
}

// One test holds every poison case: the notice is once per process.
TEST(LockDiscipline, APoisonedMutexIsTakenAnywayWithOneWarningPerProcess) {
  RecoverableMutex core, other;
  std::thread([&] {
    // The catch stays inside the thread because an exception leaving a thread function ends the
    // process. The guard is destroyed on the way to it, and that release poisons the mutex.
    try {
      auto g = lock_recovering(core);
      throw std::runtime_error("hook failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(core.poisoned());

  // Starts before the first recovery. The warning comes once per process, so a capture opened
  // later would find nothing.
  log::Capture capture;
  { auto g = lock_recovering(core); }
  std::thread([&] {
    try {
      auto g = lock_recovering(other);
      throw std::runtime_error("again");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // A different mutex and a different thread, and still no second warning: the limit is neither
  // per mutex nor per thread.
  std::thread([&] { auto g = lock_recovering(other); }).join();
  { auto g = lock_recovering(core); }
  const auto events = from_sync(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "a task panicked while holding a lock; the daemon is recovering and continuing in a "
            "degraded state (node state may be mid-mutation). Further poison recoveries this "
            "process are silent.");

  // A guard taken while the thread is already unwinding does not poison on release.
  RecoverableMutex calm;
  // Its destructor runs while the exception is in flight, so the guard is both taken and released
  // during unwinding. No exception began while it was held, hence no poison.
  struct TakesDuringUnwind {
    RecoverableMutex& m;
    ~TakesDuringUnwind() { auto g = lock_recovering(m); }
  };
  try {
    TakesDuringUnwind t{calm};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(calm.poisoned());
}

}  // namespace
}  // namespace bravindle
