// Runtime shares and the teardown thread: the heavy end of an engine (joining the runtime's
// threads, closing connections) happens on a thread of its own, counted in a process-wide
// registry that hosts can wait on, and that the process's exit waits on too (bounded).

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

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

// Ends the life of `value` without running its destructor, and without allocating (the leak
// path runs when the process may be out of memory): a shared_ptr kept this way holds its
// object for the rest of the process.
template <typename T>
void leak_without_destroying(T&& value) noexcept {
  alignas(T) unsigned char storage[sizeof(T)];
  ::new (static_cast<void*>(storage)) std::remove_reference_t<T>(std::move(value));
}

// A payload handed from the caller to its teardown thread. Shared by both: only the thread
// takes the payload out (and drops it under the slot's lock); when no thread could be started
// the caller takes it back to leak it.
struct SlotBase {
  virtual ~SlotBase() = default;
  virtual void drop_payload() noexcept = 0;
  std::mutex mutex;  // guards the derived slot's payload
};

template <typename Payload>
struct Slot final : SlotBase {
  explicit Slot(Payload p) : payload(std::move(p)) {}
  void drop_payload() noexcept override {
    payload.reset();  // the payload's destructors run here
  }
  std::optional<Payload> payload;
};

// The thread's stack: the size teardown threads have always had, enough for the destructors
// that run on it and small beside the default of the process's main thread.
constexpr std::size_t kTeardownStackBytes = std::size_t{2} << 20;

extern "C" void* teardown_thread_main(void* arg) {
  std::unique_ptr<std::shared_ptr<SlotBase>> ref(static_cast<std::shared_ptr<SlotBase>*>(arg));
  t_on_teardown_thread = true;
  // The kernel keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), "fenra-persist-t");
  {
    std::lock_guard lock((*ref)->mutex);
    (*ref)->drop_payload();
  }
  finish_one();  // the slot's lock is released before the registry's is taken
  ref.reset();
  return nullptr;
}

// Starts a detached teardown thread over `slot`; the error number of the failure otherwise.
int start_teardown_thread(const std::shared_ptr<SlotBase>& slot) noexcept {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, kTeardownStackBytes);
  std::shared_ptr<SlotBase>* ref = nullptr;
  if (rc == 0) {
    ref = new (std::nothrow) std::shared_ptr<SlotBase>(slot);
    if (ref == nullptr) rc = ENOMEM;
  }
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, teardown_thread_main, ref);
  if (rc != 0) delete ref;
  ::pthread_attr_destroy(&attr);
  return rc;
}

// Drops `payload` on a teardown thread, counted in flight. When no thread can be started the
// count goes back, two ERROR events report it and `leak` receives the payload: it is never
// destroyed on the calling thread, which is the blocking work the hand-off exists to avoid.
template <typename Payload, typename Leak>
void spawn_teardown(Payload payload, Leak leak, std::string_view leak_message) noexcept {
  install_exit_wait();
  {
    std::lock_guard lock(registry().mutex);
    ++registry().in_flight;
  }
  std::shared_ptr<Slot<Payload>> slot;
  try {
    slot = std::make_shared<Slot<Payload>>(std::move(payload));
  } catch (const std::bad_alloc&) {
    finish_one();
    base::log::error(kLogTarget, "fenra-persist v24.3.0 (#572): could not spawn a teardown thread",
                     {{"error", std::strerror(ENOMEM)}});
    base::log::error(kLogTarget, leak_message);
    leak(std::move(payload));
    return;
  }
  const int rc = start_teardown_thread(slot);
  if (rc == 0) return;
  finish_one();
  std::optional<Payload> back;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->payload) {  // always: only the thread that never started would have taken it
      back.emplace(std::move(*slot->payload));
      slot->payload.reset();
    }
  }
  base::log::error(kLogTarget, "fenra-persist v24.3.0 (#572): could not spawn a teardown thread",
                   {{"error", std::strerror(rc)}});
  base::log::error(kLogTarget, leak_message);
  if (back) leak(std::move(*back));
}

}  // namespace

// ---- RuntimeHold ------------------------------------------------------------------------------

struct RuntimeHold::Share {
  std::atomic<std::size_t> holds{1};
  std::unique_ptr<Runtime> runtime;
  pid_t owner_pid = ::getpid();
};

namespace {

// The runtime and its keep-alive, torn down in that order: the runtime's last tasks may still
// use what the keep-alive keeps (the caller's hold on the store, say).
struct RuntimeTeardown {
  RuntimeHold::Share* share = nullptr;
  std::shared_ptr<void> keep_alive;

  RuntimeTeardown(RuntimeHold::Share* s, std::shared_ptr<void> k)
      : share(s), keep_alive(std::move(k)) {}
  RuntimeTeardown(RuntimeTeardown&& other) noexcept
      : share(std::exchange(other.share, nullptr)), keep_alive(std::move(other.keep_alive)) {}
  RuntimeTeardown& operator=(RuntimeTeardown&&) = delete;
  ~RuntimeTeardown() {
    delete share;  // a full shutdown: waits for the runtime's threads
    keep_alive.reset();
  }
  // Stops the runtime without waiting for its threads and leaks it with the keep-alive.
  void leak() && noexcept {
    if (share != nullptr && share->runtime) share->runtime->shutdown_background();
    (void)std::exchange(share, nullptr);
    leak_without_destroying(std::move(keep_alive));
  }
};

void hand_off_runtime_teardown(RuntimeHold::Share* share, std::shared_ptr<void> payload) noexcept {
  if (share->owner_pid != ::getpid()) {
    // A forked child's copy of the runtime has no threads to stop: joining them would hang.
    (void)share->runtime.release();
    delete share;
    return;
  }
  if (t_on_teardown_thread) {
    RuntimeTeardown in_place(share, std::move(payload));
    return;
  }
  spawn_teardown(
      RuntimeTeardown(share, std::move(payload)),
      [](RuntimeTeardown&& kept) { std::move(kept).leak(); },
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
  spawn_teardown(
      std::move(payload),
      [](std::shared_ptr<void>&& kept) { leak_without_destroying(std::move(kept)); },
      "fenra-persist v24.3.0 (#572): leaking a teardown payload — teardown thread unavailable");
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
