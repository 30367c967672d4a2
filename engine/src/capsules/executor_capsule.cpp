// The executor capsule: a counted share of the engine runtime through which consumers start
// tasks. Its share keeps the runtime alive after the engine itself closed; releasing the last
// share hands the runtime to the teardown thread (RuntimeHold never shuts it down in place).

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "runtime_asio.hpp"

namespace fenra::engine::capsules {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::ffi::executor_capsule";

// Owns a spawned task until it ends: a task whose runner is dropped unrun (the runtime shutting
// down with work still queued) is released without its callback.
struct SpawnedTask {
  FenraTaskOpaque task;
  explicit SpawnedTask(FenraTaskOpaque t) : task(t) {}
  SpawnedTask(const SpawnedTask&) = delete;
  SpawnedTask& operator=(const SpawnedTask&) = delete;
  ~SpawnedTask() {
    if (task.ops != nullptr) task.ops->release(task.state);
  }
};

// The ABI gives poll no waker, so a computation that answers "not yet" is polled again after a
// short pause, from a timer of the runtime's io_context: when the runtime shuts down, the timer's
// handler is destroyed unrun and the task is released without its callback.
void run_until_done(Runtime* runtime, std::shared_ptr<SpawnedTask> spawned) {
  if (spawned->task.ops->poll(spawned->task.state) != 0) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(io_context(*runtime),
                                                           std::chrono::milliseconds(1));
  timer->async_wait([runtime, spawned, timer](const boost::system::error_code& error) {
    if (error) return;  // cancelled with the runtime: `spawned` goes unrun
    run_until_done(runtime, spawned);
  });
}

void executor_spawn(void* data, FenraTaskOpaque* cell) {
  if (cell == nullptr) return;
  try {
    // The call's own share: the runtime cannot end under the spawn even when the capsule is
    // released on another thread meanwhile.
    RuntimeHold call = static_cast<RuntimeHold*>(data)->clone();
    auto spawned = std::make_shared<SpawnedTask>(*cell);
    std::free(cell);
    cell = nullptr;
    Runtime* runtime = call.get();
    if (runtime == nullptr) return;  // released: the task goes with `spawned`
    runtime->spawn_blocking([runtime, spawned] { run_until_done(runtime, spawned); });
  } catch (const std::exception& e) {
    base::log::error(kLogTarget,
                     "fenra_persist executor_capsule::spawn panicked \u2014 contained at the C-ABI "
                     "boundary; host process NOT aborted (the spawn was dropped)",
                     {{"panic", e.what()}});
  } catch (...) {
    base::log::error(kLogTarget,
                     "fenra_persist executor_capsule::spawn panicked \u2014 contained at the C-ABI "
                     "boundary; host process NOT aborted (the spawn was dropped)",
                     {{"panic", "(opaque panic payload)"}});
  }
  if (cell != nullptr) {
    if (cell->ops != nullptr) cell->ops->release(cell->state);
    std::free(cell);
  }
}

void executor_drop(void* data) {
  // The last share goes to the teardown thread inside RuntimeHold.
  delete static_cast<RuntimeHold*>(data);
}

constexpr FenraExecutorTable kExecutorTable = {federation::capsule::ASYNC_EXECUTOR_ABI_VERSION,
                                               &executor_spawn, &executor_drop};

}  // namespace

const FenraExecutorTable& executor_table() noexcept { return kExecutorTable; }

FenraCapsuleHandle* new_executor_handle(RuntimeHold runtime) {
  auto* data = new RuntimeHold(std::move(runtime));
  return new FenraCapsuleHandle{data, &kExecutorTable};
}

void free_capsule_handle(FenraCapsuleHandle* handle) noexcept {
  if (handle == nullptr) return;
  // Every table has its drop at bytes 16-23.
  void (*drop)(void*) = nullptr;
  std::memcpy(&drop, static_cast<const unsigned char*>(handle->vtable) + 16, sizeof drop);
  if (drop != nullptr) drop(handle->data);
  delete handle;
}

}  // namespace fenra::engine::capsules
