#pragma once

// The threads that hash and open the chunks of a parallel read, beside the caller's own.
//
// A pool starts no thread until a read asks for helpers, then keeps the ones it started for its
// next reads: a download's range reader owns one for its life, so a download of many blocks
// starts its threads once rather than once per block. Dropping the pool stops and joins them.
//
// Threads: run() is called by one thread at a time (the read's); the helpers only ever run the
// work of the run() in progress, and run() returns only when none of them is still inside it.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenra::federation::sealed_read {

class OpenWorkers {
 public:
  OpenWorkers() = default;
  OpenWorkers(const OpenWorkers&) = delete;
  OpenWorkers& operator=(const OpenWorkers&) = delete;
  ~OpenWorkers();

  // Runs `drain` on up to `helpers` threads of the pool while the caller runs `first`, then
  // `drain` itself; returns once every thread that took part has left `drain`. Threads are
  // started as far as the pool lacks them; when none can be had, the caller does the work alone.
  // `drain` must not throw and must return once there is nothing left to claim; `first` may
  // throw, and the exception leaves only after the helpers have left `drain`.
  void run(std::size_t helpers, const std::function<void()>& first,
           const std::function<void()>& drain);

  // The threads started so far.
  std::size_t threads() const;

 private:
  void serve();
  void grow(std::size_t helpers);

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job was posted, or the pool stops
  std::condition_variable left_;  // a helper left the job
  const std::function<void()>* job_ = nullptr;  // the drain of the run() in progress
  std::size_t job_seats_ = 0;     // helpers that may still join it
  std::size_t job_inside_ = 0;    // helpers inside it
  std::size_t generation_ = 0;    // counts jobs, so that a helper joins each at most once
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fenra::federation::sealed_read
