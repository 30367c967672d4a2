/*
 * Guards a non-recursive mutex so that a thread locking it twice gets a log entry and an exception
 * instead of a deadlock. lock_recovering looks through the thread's own list of held mutexes,
 * records the new one and locks it; release_tracked_lock, run by the guard's destructor, undoes
 * this and marks the mutex poisoned if an exception is unwinding the scope. The list is
 * thread-local, so a guard must be released on the thread that took it.
 */
#include "bravindle/core/sync_ext.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "fenra/base/log.hpp"

namespace bravindle {
namespace {

namespace log = fenra::base::log;

constexpr std::string_view kTarget = "bravindle_std::sync_ext";

// The mutexes this thread holds through lock_recovering, oldest first.
struct HeldLocks {
  std::array<const void*, kMaxTrackedLocks> held{};
  std::size_t count = 0;
  bool overflow_noticed = false;
};
thread_local HeldLocks t_held;

std::atomic<bool> g_poison_noticed{false};

std::string address_text(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

}  // namespace

TrackedGuard::TrackedGuard(TrackedGuard&& other) noexcept
    : tracked_(other.tracked_), mutex_(other.mutex_), unwinding_at_lock_(other.unwinding_at_lock_) {
  // With its mutex cleared, the moved-from guard's destructor does nothing, so the mutex is
  // unlocked once.
  other.mutex_ = nullptr;
  other.tracked_ = false;
}

TrackedGuard::~TrackedGuard() { release_tracked_lock(*this); }

TrackedGuard lock_recovering(RecoverableMutex& mutex) {
  const void* address = &mutex;
  HeldLocks& held = t_held;
  for (std::size_t i = 0; i < held.count; ++i) {
    if (held.held[i] != address) continue;
    const std::string where = address_text(address);
    log::error(kTarget, "",
               {{"event", "REENTRANT_LOCK"}, {"mutex", where}, {"held_depth", held.count}});
    throw ReentrantLockError(
        "re-entrant lock: this thread already holds the mutex at " + where +
        " and is locking it again, which can never succeed: the mutex is not re-entrant. This "
        "thread holds " +
        std::to_string(held.count) +
        " lock(s). The usual cause is a CoreProcessor hook calling back into the node it runs "
        "inside: every synchronous ReticulumNode accessor re-locks the core, so a hook must use "
        "the mutable StdNodeCore handle that it is given.");
  }
  bool tracked = false;
  // Beyond the limit the mutex is still locked, but its guard is untracked and locking it again
  // goes undetected.
  if (held.count < kMaxTrackedLocks) {
    held.held[held.count++] = address;
    tracked = true;
  } else if (!held.overflow_noticed) {
    held.overflow_noticed = true;
    log::error(kTarget, "",
               {{"event", "LOCK_DEPTH_OVERFLOW"},
                {"max_depth", kMaxTrackedLocks},
                {"tripwire", "inactive"}});
  }

  mutex.mutex_.lock();
  // poisoned() is tested first, so the one-time flag is spent only on a poisoned mutex.
  if (mutex.poisoned() && !g_poison_noticed.exchange(true, std::memory_order_acq_rel)) {
    log::warn(kTarget,
              "a task panicked while holding a lock; the daemon is recovering and continuing in "
              "a degraded state (node state may be mid-mutation). Further poison recoveries this "
              "process are silent.");
  }
  return TrackedGuard(tracked, &mutex, std::uncaught_exceptions());
}

void release_tracked_lock(TrackedGuard& guard) noexcept {
  RecoverableMutex* mutex = guard.mutex_;
  if (mutex == nullptr) return;
  if (guard.tracked_) {
    HeldLocks& held = t_held;
    for (std::size_t i = held.count; i-- > 0;) {
      if (held.held[i] != mutex) continue;
      // Fills the gap with the last entry, so order is not kept: releasing A from A, B, C leaves
      // C, B.
      held.held[i] = held.held[held.count - 1];
      --held.count;
      break;
    }
  }
  // Comparing counts, not testing for any exception, spares guards taken during unwinding: locked
  // at 1 and released at 1 does not poison, locked at 0 and released at 1 does.
  if (std::uncaught_exceptions() > guard.unwinding_at_lock_) {
    // Stored before the unlock, so the next holder sees it.
    mutex->poisoned_.store(true, std::memory_order_release);
  }
  guard.mutex_ = nullptr;
  guard.tracked_ = false;
  mutex->mutex_.unlock();
}

}  // namespace bravindle
