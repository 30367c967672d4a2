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
  // Only run() starts threads, and only one run() is in progress, so threads_ does not change
  // under this loop; the lock guards the count against threads().
  while (threads_.size() < helpers) {
    try {
      std::thread started([this] { serve(); });
      // Named here, not by the thread itself, so that the name is in place once grow() returns
      // (a process listing, and the tests, count the opening threads by it).
      ::pthread_setname_np(started.native_handle(), "fenra-open");
      const std::lock_guard lock(mutex_);
      threads_.push_back(std::move(started));
    } catch (const std::system_error&) {
      return;  // no more threads to be had: those there are (and the caller) do the work
    }
  }
}

void OpenWorkers::serve() {
  std::size_t joined = 0;  // the generation of the last job this thread took part in
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] {
      return stopping_ || (job_ != nullptr && job_seats_ > 0 && generation_ != joined);
    });
    if (stopping_) return;
    joined = generation_;
    --job_seats_;
    ++job_inside_;
    const std::function<void()>& drain = *job_;
    lock.unlock();
    drain();
    lock.lock();
    if (--job_inside_ == 0) left_.notify_all();
  }
}

void OpenWorkers::run(std::size_t helpers, const std::function<void()>& first,
                      const std::function<void()>& drain) {
  grow(helpers);
  {
    const std::lock_guard lock(mutex_);
    job_ = &drain;
    job_seats_ = std::min(helpers, threads_.size());
    ++generation_;
  }
  work_.notify_all();
  // Closes the job to helpers that have not joined yet and waits for those inside it, on every
  // way out: `drain` lives in the caller's frame.
  struct Close {
    OpenWorkers& pool;
    ~Close() {
      std::unique_lock lock(pool.mutex_);
      pool.job_seats_ = 0;
      pool.left_.wait(lock, [&] { return pool.job_inside_ == 0; });
      pool.job_ = nullptr;
    }
  } close{*this};
  first();
  drain();
}

}  // namespace fenra::federation::sealed_read
