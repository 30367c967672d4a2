// Runtime shares and the teardown thread: the heavy end of an engine (joining the runtime's
// threads, closing connections) happens on a thread of its own, counted in a process-wide
// registry that hosts can wait on, and that the process's exit waits on too (bounded).

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine::teardown";

struct TeardownRegistry {
  std::mutex mutex;              // guards in_flight
  std::condition_variable done;  // signalled whenever in_flight goes down
  std::size_t in_flight = 0;
};

TeardownRegistry& registry() {
  // Never destroyed: teardown threads may still finish while the process exits.
  static auto* instance = new TeardownRegistry;
  return *instance;
}

thread_local bool t_on_teardown_thread = false;

// How long the process's exit waits for teardowns still in flight.
constexpr auto kExitWaitBound = std::chrono::seconds(5);

// The teardown threads are detached, so exit() (a return from main, the interpreter's end)
// would otherwise run the static destructors and the libraries' exit cleanups while a teardown
// is still closing connections and joining a runtime's threads on what those tear down. The
// wait is registered at the first hand-off: what existed before it (the logger, the database
// libraries' state) is destroyed only after it returns.
// A teardown that itself ends the process does not wait for itself.
void wait_for_teardowns_at_exit() {
  if (!t_on_teardown_thread) (void)wait_for_teardowns(kExitWaitBound);
}

// A forked child has none of its parent's teardown threads: its count starts at zero, so its
// exit does not wait for threads that will never finish there. The registry's lock is held
// across the fork so that the child's copy is never taken mid-update.
void lock_registry_for_fork() { registry().mutex.lock(); }
void unlock_registry_in_parent() { registry().mutex.unlock(); }
void reset_registry_in_child() {
  registry().in_flight = 0;
  registry().mutex.unlock();
}

void install_exit_wait() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)registry();  // exists before the fork handlers can run
    ::pthread_atfork(lock_registry_for_fork, unlock_registry_in_parent, reset_registry_in_child);
    if (std::atexit(wait_for_teardowns_at_exit) != 0)
      base::log::warn(kLogTarget, "process exit will not wait for teardowns in flight");
  });
}

void finish_one() {
  TeardownRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.in_flight > 0) --r.in_flight;  // never below zero
  }
  r.done.notify_all();
}

// Runs `drop` on a teardown thread, counted in flight; `leak` runs instead when no thread can
// be started (the payload is then kept forever rather than torn down on the caller's thread).
template <typename Drop, typename Leak>
void spawn_teardown(Drop drop, Leak leak, std::string_view leak_message) noexcept {
  install_exit_wait();
  {
    std::lock_guard lock(registry().mutex);
    ++registry().in_flight;
  }
  try {
    std::thread([drop = std::move(drop)]() mutable {
      ::pthread_setname_np(::pthread_self(), "fenra-persist-t");
      t_on_teardown_thread = true;
      drop();
      finish_one();
    }).detach();
  } catch (const std::exception& e) {
    base::log::error(kLogTarget, "fenra-persist v24.3.0 (#572): could not spawn a teardown thread",
                     {{"error", e.what()}});
    base::log::error(kLogTarget, leak_message);
    leak();
    finish_one();
  }
}

}  // namespace

// ---- RuntimeHold ------------------------------------------------------------------------------

struct RuntimeHold::Share {
  std::atomic<std::size_t> holds{1};
  std::unique_ptr<Runtime> runtime;
  pid_t owner_pid = ::getpid();
};

namespace {

void hand_off_runtime_teardown(RuntimeHold::Share* share, std::shared_ptr<void> payload) noexcept {
  if (share->owner_pid != ::getpid()) {
    // A forked child's copy of the runtime has no threads to stop: joining them would hang.
    (void)share->runtime.release();
    delete share;
    return;
  }
  // The runtime goes first, its keep-alive (the caller's hold on the store, say) after it: the
  // runtime's last tasks may still use what the keep-alive keeps.
  if (t_on_teardown_thread) {
    delete share;
    payload.reset();
    return;
  }
  spawn_teardown(
      [share, payload = std::move(payload)]() mutable {
        delete share;
        payload.reset();
      },
      [share] { (void)share; },
      "fenra-persist v24.3.0 (#572): backgrounding runtime shutdown and leaking its keepalive — "
      "teardown thread unavailable");
}

}  // namespace

RuntimeHold RuntimeHold::adopt(std::unique_ptr<Runtime> runtime) {
  auto* share = new Share;
  share->runtime = std::move(runtime);
  return RuntimeHold(share);
}

RuntimeHold& RuntimeHold::operator=(RuntimeHold&& other) noexcept {
  if (this != &other) {
    release(nullptr);
    share_ = std::exchange(other.share_, nullptr);
  }
  return *this;
}

RuntimeHold RuntimeHold::clone() const {
  if (share_ == nullptr) return {};
  share_->holds.fetch_add(1, std::memory_order_relaxed);
  return RuntimeHold(share_);
}

Runtime* RuntimeHold::get() const noexcept {
  return share_ == nullptr ? nullptr : share_->runtime.get();
}

std::size_t RuntimeHold::holders() const noexcept {
  return share_ == nullptr ? 0 : share_->holds.load(std::memory_order_acquire);
}

void RuntimeHold::release(std::shared_ptr<void> payload) noexcept {
  Share* share = std::exchange(share_, nullptr);
  if (share == nullptr) return;
  std::size_t expected = 1;
  if (share->holds.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    hand_off_runtime_teardown(share, std::move(payload));
    return;
  }
  payload.reset();
  if (share->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    hand_off_runtime_teardown(share, nullptr);
  }
}

// ---- the registry -----------------------------------------------------------------------------

void hand_off_engine_teardown(std::shared_ptr<void> payload) noexcept {
  if (!payload) return;
  if (t_on_teardown_thread) {
    payload.reset();
    return;
  }
  auto* kept = new std::shared_ptr<void>(std::move(payload));
  spawn_teardown([kept] { delete kept; }, [kept] { (void)kept; },
                 "fenra-persist v24.3.0 (#572): leaking a teardown payload — teardown thread "
                 "unavailable");
}

std::size_t teardowns_in_flight() {
  std::lock_guard lock(registry().mutex);
  return registry().in_flight;
}

bool wait_for_teardowns(std::chrono::duration<double> timeout, const std::function<void()>& poll) {
  TeardownRegistry& r = registry();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    {
      const auto slice_end =
          poll ? std::min(deadline, std::chrono::steady_clock::now() + kSlice) : deadline;
      std::unique_lock lock(r.mutex);
      if (r.done.wait_until(lock, slice_end, [&] { return r.in_flight == 0; })) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll();  // only reached with a poll: without one the slice is the whole wait
  }
}

}  // namespace fenra::engine
