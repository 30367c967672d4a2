#include "fenra/engine/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "runtime_asio.hpp"

namespace fenra::engine {

const char* const kNestedBlockMessage =
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.";

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::runtime";

// Set on every worker and pool thread for its whole life, and on a caller for the span of its
// block_on: a thread so marked must never wait for a runtime.
thread_local bool t_in_runtime_context = false;
// The Runtime a worker or pool thread belongs to, for its whole life; null on other threads.
thread_local Runtime* t_current_runtime = nullptr;

void run_logged(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    base::log::error(kLogTarget, "runtime task failed", {{"error", e.what()}});
  } catch (...) {
    base::log::error(kLogTarget, "runtime task failed", {{"error", "(opaque panic payload)"}});
  }
}

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io{};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  unsigned worker_count = 0;
  std::size_t max_blocking = kMaxBlockingThreads;
  std::string thread_name;  // set before the first thread starts, read by each thread

  std::mutex pool_mutex;                // guards queue, pool, idle, stopping
  std::condition_variable pool_wakeup;  // a task was queued, or stopping was set
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> pool;
  std::size_t idle = 0;
  bool stopping = false;
  Runtime* owner = nullptr;

  void name_this_thread() const {
    if (!thread_name.empty()) pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  }

  void pool_loop() {
    t_in_runtime_context = true;
    name_this_thread();
    t_current_runtime = owner;
    std::unique_lock lock(pool_mutex);
    for (;;) {
      ++idle;
      pool_wakeup.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping and drained
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_logged(task);
      task = nullptr;  // drop captures outside the lock
      lock.lock();
    }
  }

  void submit(std::function<void()> fn) {
    std::unique_lock lock(pool_mutex);
    queue.push_back(std::move(fn));
    // Queued tasks beyond the idle threads each get a thread of their own, up to the cap.
    if (idle < queue.size() && pool.size() < max_blocking) {
      pool.emplace_back([this] { pool_loop(); });
    } else {
      pool_wakeup.notify_one();
    }
  }
};

boost::asio::io_context& io_context(Runtime& runtime) { return runtime.impl_->io; }

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  unsigned count = options.worker_threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  impl_->worker_count = count;
  impl_->max_blocking = std::max<std::size_t>(1, options.max_blocking_threads);
  impl_->thread_name = options.thread_name;
  impl_->work.emplace(impl_->io.get_executor());
  impl_->owner = this;
  try {
    for (unsigned i = 0; i < count; ++i) {
      impl_->workers.emplace_back([io = &impl_->io, impl = impl_.get(), self = this] {
        t_in_runtime_context = true;
        t_current_runtime = self;
        impl->name_this_thread();
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    throw RuntimeError(RuntimeError::Kind::kBuild, e.what());
  }
}

Runtime::~Runtime() {
  const std::thread::id self = std::this_thread::get_id();
  auto finish = [&](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  };
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) finish(t);
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(impl_->pool_mutex);
    impl_->stopping = true;
    pool.swap(impl_->pool);
  }
  impl_->pool_wakeup.notify_all();
  for (auto& t : pool) finish(t);
}

void Runtime::shutdown_background() noexcept {
  impl_->work.reset();
  impl_->io.stop();
  std::lock_guard lock(impl_->pool_mutex);
  impl_->stopping = true;
  impl_->pool_wakeup.notify_all();
}

Runtime* Runtime::current() noexcept { return t_current_runtime; }

void Runtime::run_blocking_and_wait(const std::function<void()>& fn) {
  if (t_in_runtime_context)
    throw RuntimeError(RuntimeError::Kind::kNestedBlock, kNestedBlockMessage);
  t_in_runtime_context = true;
  struct Unmark {
    ~Unmark() { t_in_runtime_context = false; }
  } unmark;
  // The pool thread hands a failure over by moving it, and wakes the caller under the lock:
  // it keeps no reference to the exception, which ends on the caller's thread, and touches
  // nothing of the caller's once the caller may go on.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;             // guarded by mutex
    std::exception_ptr failure;    // guarded by mutex
  } outcome;
  impl_->submit([&fn, &outcome] {
    std::exception_ptr failure;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(outcome.mutex);
    outcome.failure = std::move(failure);
    outcome.done = true;
    outcome.ready.notify_one();
  });
  std::unique_lock lock(outcome.mutex);
  outcome.ready.wait(lock, [&] { return outcome.done; });
  if (outcome.failure) std::rethrow_exception(std::move(outcome.failure));
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  impl_->submit([fn = std::move(fn)] { run_logged(fn); });
}

void Runtime::post(std::function<void()> fn) {
  boost::asio::post(impl_->io, [fn = std::move(fn)] { run_logged(fn); });
}

unsigned Runtime::worker_threads() const noexcept { return impl_->worker_count; }

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->pool_mutex);
  return impl_->pool.size();
}

bool Runtime::in_runtime_context() noexcept { return t_in_runtime_context; }

}  // namespace fenra::engine
