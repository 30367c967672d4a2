#pragma once

// The blocking bridge from the edge's Python methods to the engine's runtime: one piece of work
// handed to the engine's executor capsule, and the calling thread waiting for its result.
//
// Threads: the caller decides whether the interpreter lock is held while it waits (the methods
// release it; some construction steps keep it, so their work must never need it). The work runs
// on one of the runtime's blocking-pool threads and must not touch Python objects unless it
// takes the lock itself.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::federation::capsule {
struct AsyncExecutorHandle;
}

namespace fenra::py::edge_bridge {

// The task ended without sending: its runtime dropped it unrun, or it failed inside.
class BridgeDisconnected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stall-warning threshold in milliseconds from the variable's text (null: absent). An
// unsigned decimal with at most one leading "+"; anything else, or a value beyond 64 bits, is
// the default 5000. 0 turns the warnings off.
std::uint64_t stall_threshold_ms(const char* text) noexcept;

// Spawns `work` through the executor and waits until it has run; throws BridgeDisconnected
// when the task is released unrun. Warns in the log at every threshold of waiting.
void run_on_executor(const federation::capsule::AsyncExecutorHandle& executor,
                     std::function<void()> work);

// The work's value, or its exception rethrown here.
template <typename T>
T run_async(const federation::capsule::AsyncExecutorHandle& executor, std::function<T()> work) {
  std::optional<T> value;
  std::exception_ptr failure;
  run_on_executor(executor, [&] {
    try {
      value.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace fenra::py::edge_bridge
