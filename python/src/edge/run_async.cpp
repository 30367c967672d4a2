// The blocking bridge: a one-value channel between a task on the engine's runtime and the thread
// that waits for it.

#include "edge/run_async.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "fenra/base/log.hpp"
#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"

namespace fenra::py::edge_bridge {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "fenra_edge::ffi::run_async";
constexpr std::uint64_t kDefaultThresholdMs = 5000;

// The channel's shared state: exactly one of `sent` or `dropped` ends a wait.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;     // guarded by mutex
  bool dropped = false;  // guarded by mutex
};

// The task's own state, owned by the executor from the spawn on.
struct TaskState {
  std::function<void()> work;
  std::shared_ptr<Channel> channel;
  bool done = false;
};

int poll_task(void* raw) {
  auto* state = static_cast<TaskState*>(raw);
  if (!state->done) {
    // The work captures its own failures; one escaping here would be a fault of the bridge's
    // user, and leaves the channel to report a disconnection on release.
    try {
      state->work();
    } catch (...) {
      state->done = true;
      return 1;
    }
    state->done = true;
    std::lock_guard lock(state->channel->mutex);
    state->channel->sent = true;
    state->channel->changed.notify_all();
  }
  return 1;
}

void release_task(void* raw) {
  auto* state = static_cast<TaskState*>(raw);
  {
    std::lock_guard lock(state->channel->mutex);
    if (!state->channel->sent) {
      state->channel->dropped = true;
      state->channel->changed.notify_all();
    }
  }
  delete state;
}

constexpr FenraTaskOps kTaskOps = {&release_task, sizeof(TaskState), alignof(TaskState),
                                   &poll_task};

}  // namespace

std::uint64_t stall_threshold_ms(const char* text) noexcept {
  if (text == nullptr) return kDefaultThresholdMs;
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultThresholdMs;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultThresholdMs;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultThresholdMs;
    value = value * 10 + digit;
  }
  return value;
}

void run_on_executor(const federation::capsule::AsyncExecutorHandle& executor,
                     std::function<void()> work) {
  auto channel = std::make_shared<Channel>();
  auto* state = new TaskState{std::move(work), channel};
  auto* cell = static_cast<FenraTaskOpaque*>(std::malloc(sizeof(FenraTaskOpaque)));
  if (cell == nullptr) {
    delete state;
    throw std::bad_alloc();
  }
  cell->state = state;
  cell->ops = &kTaskOps;
  // From here the executor owns the task: it runs it, or releases it unrun.
  executor.vtable->spawn(executor.data, cell);

  const std::uint64_t threshold =
      stall_threshold_ms(std::getenv("FENRA_EDGE_RUN_ASYNC_STALL_WARN_MS"));
  std::unique_lock lock(channel->mutex);
  if (threshold == 0) {
    channel->changed.wait(lock, [&] { return channel->sent || channel->dropped; });
    if (!channel->sent) {
      throw BridgeDisconnected(
          "fenra_edge::run_async spawned task ended without sending (panic inside the task or "
          "runtime shutdown \u2014 check tracing logs): RecvError");
    }
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  // A threshold too large for the clock's arithmetic waits without waking.
  const auto period = threshold > 1'000'000'000'000ULL
                          ? std::chrono::milliseconds(1'000'000'000'000LL)
                          : std::chrono::milliseconds(static_cast<std::int64_t>(threshold));
  for (;;) {
    if (channel->changed.wait_for(lock, period,
                                  [&] { return channel->sent || channel->dropped; })) {
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    const auto elapsed_ms =
        elapsed.count() < 0
            ? std::uint64_t{0}
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    lock.unlock();
    log::warn(kTarget,
              "fenra_edge::run_async stalled \u2014 spawned task hasn't completed; the future or "
              "its substrate dep is wedged. Set FENRA_EDGE_RUN_ASYNC_STALL_WARN_MS=0 to silence.",
              {{"elapsed_ms", elapsed_ms}, {"threshold_ms", threshold}});
    lock.lock();
  }
  if (!channel->sent) {
    throw BridgeDisconnected(
        "fenra_edge::run_async spawned task ended without sending (panic inside the task or "
        "runtime shutdown \u2014 check tracing logs for the underlying error)");
  }
}

}  // namespace fenra::py::edge_bridge
