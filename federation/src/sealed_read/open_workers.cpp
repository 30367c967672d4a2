#include "sealed_read/open_workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace fenra::federation::sealed_read {

OpenWorkers::~OpenWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t OpenWorkers::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

void OpenWorkers::grow(std::size_t helpers) {
  // Only run() starts threads, one at a time under grow_mutex_, so threads_ only grows under
  // this loop; mutex_ guards the vector against threads() and the size reads of run().
  const std::lock_guard growing(grow_mutex_);
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (threads_.size() >= helpers) return;
    }
    try {
      std::thread started([this] { serve(); });
      // Named here rather than by the thread itself, so that it is named once it exists: a
      // process listing (and the tests) tells the opening threads from others.
      ::pthread_setname_np(started.native_handle(), "fenra-open");
      const std::lock_guard lock(mutex_);
      threads_.push_back(std::move(started));
    } catch (const std::system_error&) {
      return;  // no more threads to be had: those there are (and the caller) do the work
    }
  }
}

OpenWorkers::Job* OpenWorkers::joinable(const std::array<std::size_t, kMaxRuns>& joined) {
  for (std::size_t s = 0; s < kMaxRuns; ++s) {
    Job& job = jobs_[s];
    if (job.drain != nullptr && job.seats > 0 && job.generation != joined[s]) return &job;
  }
  return nullptr;
}

void OpenWorkers::serve() {
  std::array<std::size_t, kMaxRuns> joined{};  // per slot, the last job this thread took part in
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    work_.wait(lock, [&] { return stopping_ || (job = joinable(joined)) != nullptr; });
    if (stopping_) return;
    joined[static_cast<std::size_t>(job - jobs_.data())] = job->generation;
    --job->seats;
    ++job->inside;
    const std::function<void()>& drain = *job->drain;
    lock.unlock();
    drain();
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

void OpenWorkers::run(std::size_t helpers, const std::function<void()>& first,
                      const std::function<void()>& drain) {
  grow(helpers);
  Job* job = nullptr;
  {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] {
      for (Job& slot : jobs_) {
        if (slot.drain == nullptr && slot.inside == 0) {
          job = &slot;
          return true;
        }
      }
      return false;
    });
    job->drain = &drain;
    job->seats = std::min(helpers, threads_.size());
    job->generation = ++generation_;
  }
  work_.notify_all();
  // Closes the job to helpers that have not joined yet and waits for those inside it, on every
  // way out: `drain` lives in the caller's frame.
  struct Close {
    OpenWorkers& pool;
    Job& job;
    ~Close() {
      std::unique_lock lock(pool.mutex_);
      job.seats = 0;
      pool.left_.wait(lock, [&] { return job.inside == 0; });
      job.drain = nullptr;
      pool.left_.notify_all();  // a run() may be waiting for a free slot
    }
  } close{*this, *job};
  first();
  drain();
}

}  // namespace fenra::federation::sealed_read
