#pragma once

// The threads that hash and open the chunks of a parallel read, beside the caller's own.
//
// A pool starts no thread until a read asks for helpers, then keeps the ones it started for its
// next reads: a download's range reader owns one for its life, so a download of many blocks
// starts its threads once rather than once per block. Dropping the pool stops and joins them.
//
// Threads: up to kMaxRuns threads may be inside run() at once (a reader's read and the block it
// reads ahead); each helper runs the work of one run() at a time, and a run() returns only when
// none of them is still inside its work. The destructor runs when no run() is in progress.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenra::federation::sealed_read {

class OpenWorkers {
 public:
  static constexpr std::size_t kMaxRuns = 2;

  OpenWorkers() = default;
  OpenWorkers(const OpenWorkers&) = delete;
  OpenWorkers& operator=(const OpenWorkers&) = delete;
  ~OpenWorkers();

  // Runs `drain` on up to `helpers` threads of the pool while the caller runs `first`, then
  // `drain` itself; returns once every thread that took part has left `drain`. Threads are
  // started as far as the pool lacks them; when none can be had, the caller does the work alone.
  // `drain` must not throw and must return once there is nothing left to claim; `first` may
  // throw, and the exception leaves only after the helpers have left `drain`. A call made while
  // kMaxRuns others are in progress waits for one of them to end.
  void run(std::size_t helpers, const std::function<void()>& first,
           const std::function<void()>& drain);

  // The threads started so far.
  std::size_t threads() const;

 private:
  // One run() in progress and the helpers it may still take.
  struct Job {
    const std::function<void()>* drain = nullptr;  // null: the slot is free
    std::size_t seats = 0;       // helpers that may still join it
    std::size_t inside = 0;      // helpers inside it
    std::size_t generation = 0;  // unique per job, so that a helper joins each at most once
  };

  void serve();
  void grow(std::size_t helpers);
  Job* joinable(const std::array<std::size_t, kMaxRuns>& joined);

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job was posted, or the pool stops
  std::condition_variable left_;  // a helper left a job, or a slot was freed
  std::array<Job, kMaxRuns> jobs_{};
  std::size_t generation_ = 0;
  bool stopping_ = false;
  std::mutex grow_mutex_;  // one run() starts threads at a time
  std::vector<std::thread> threads_;
};

}  // namespace fenra::federation::sealed_read
