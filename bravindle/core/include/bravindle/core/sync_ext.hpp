#pragma once

// Lock discipline of the node runtime. The node core sits behind one mutex that is not
// re-entrant; two failure modes are handled here once for every taker:
//  - a thread locking a mutex it already holds (a core hook calling a synchronous node
//    accessor) would wait for itself forever: each thread keeps a small list of the mutexes it
//    holds through lock_recovering, and a second lock of one of them fails at once, explained;
//  - a holder that unwound with an exception leaves the mutex poisoned: the next taker gets it
//    anyway, the process warns once and the node goes on in a degraded state.
// The held-lock list is per thread (32 entries, never allocates); the poison notice is one
// atomic flag per process.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "fenra/base/error.hpp"

namespace bravindle {

inline constexpr std::size_t kMaxTrackedLocks = 32;

class RecoverableMutex;
class TrackedGuard;
TrackedGuard lock_recovering(RecoverableMutex& mutex);
void release_tracked_lock(TrackedGuard& guard) noexcept;

// A mutex that remembers whether a holder unwound while holding it. Poisoning is permanent.
class RecoverableMutex {
 public:
  RecoverableMutex() = default;
  RecoverableMutex(const RecoverableMutex&) = delete;
  RecoverableMutex& operator=(const RecoverableMutex&) = delete;

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend TrackedGuard lock_recovering(RecoverableMutex& mutex);
  friend void release_tracked_lock(TrackedGuard& guard) noexcept;

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The failure of a re-entrant lock; the mutex was not locked again.
class ReentrantLockError : public fenra::base::Error {
 public:
  using fenra::base::Error::Error;
};

// Holds a RecoverableMutex; release_tracked_lock runs when it ends (or earlier, explicitly).
class TrackedGuard {
 public:
  TrackedGuard(TrackedGuard&& other) noexcept;
  TrackedGuard& operator=(TrackedGuard&&) = delete;
  TrackedGuard(const TrackedGuard&) = delete;
  ~TrackedGuard();

  // Whether the mutex is in this thread's held-lock list.
  bool tracked() const noexcept { return tracked_; }
  const void* mutex_address() const noexcept { return mutex_; }
  bool holds() const noexcept { return mutex_ != nullptr; }

 private:
  friend TrackedGuard lock_recovering(RecoverableMutex& mutex);
  friend void release_tracked_lock(TrackedGuard& guard) noexcept;
  TrackedGuard(bool tracked, RecoverableMutex* mutex, int unwinding_at_lock) noexcept
      : tracked_(tracked), mutex_(mutex), unwinding_at_lock_(unwinding_at_lock) {}

  bool tracked_ = false;
  RecoverableMutex* mutex_ = nullptr;
  // std::uncaught_exceptions() when the lock was taken: a release during a newer unwinding
  // poisons the mutex, one inside the same unwinding does not.
  int unwinding_at_lock_ = 0;
};

// Takes the lock, waiting as long as needed, and recovers a poisoned mutex. Throws
// ReentrantLockError (after the REENTRANT_LOCK event) when this thread already holds it.
TrackedGuard lock_recovering(RecoverableMutex& mutex);
// Untracks and unlocks; a guard released already is left alone.
void release_tracked_lock(TrackedGuard& guard) noexcept;

}  // namespace bravindle
