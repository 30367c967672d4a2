#pragma once

// The engine's asynchronous runtime: an io_context run by one worker thread per core for
// timers, network I/O and periodic tasks, plus an elastic blocking pool (threads started on
// demand, at most 512) where synchronous store and signer work runs. Asio stays behind the
// pimpl; code that does I/O reaches the io_context through engine/runtime_asio.hpp.
//
// Threads: every member is safe to call from any thread. Destroying a Runtime stops the
// io_context and joins every thread it started, so it must not happen on one of those threads
// (the teardown thread does it, see teardown.hpp); destroying it on one of its own threads
// detaches that thread instead of joining it.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "fenra/base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace fenra::engine {

// A failure of the runtime itself, not of the work it runs: it could not be built, or a thread
// tried to block on it from inside a runtime context. Callers at a boundary report it as an
// internal failure carrying what().
class RuntimeError : public base::Error {
 public:
  enum class Kind { kBuild, kNestedBlock };
  RuntimeError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::size_t kMaxBlockingThreads = 512;

struct RuntimeOptions {
  // 0: one per processor core as the system reports them (at least one).
  unsigned worker_threads = 0;
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  // Given to every worker and pool thread (the kernel keeps the first 15 bytes); empty: the
  // threads keep the name they inherit.
  std::string thread_name{};
};

class Runtime {
 public:
  // Starts the worker threads. Throws RuntimeError(kBuild) when a thread cannot be started.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on the blocking pool and blocks the calling thread until it has returned; its
  // result or exception comes back unchanged. Refused with RuntimeError(kNestedBlock) before
  // anything runs when the calling thread is a worker or pool thread of any Runtime, or is
  // itself blocked inside block_on.
  template <typename F>
  auto block_on(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_blocking_and_wait([&] { fn(); });
    } else {
      std::optional<R> out;
      run_blocking_and_wait([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  // Queues `fn` on the blocking pool and returns at once. An exception escaping `fn` is logged
  // and dropped.
  void spawn_blocking(std::function<void()> fn);
  // Queues `fn` on the worker threads (the io_context) and returns at once; same rule.
  void post(std::function<void()> fn);

  // Tells every worker and pool thread to stop and returns without waiting for any of them. The
  // Runtime must never be destroyed afterwards (its threads may still be running on it): this
  // is the shutdown of a runtime that is leaked because no thread could be had to join it.
  void shutdown_background() noexcept;

  unsigned worker_threads() const noexcept;
  // Pool threads started so far (they stay until the runtime ends).
  std::size_t blocking_threads() const;

  // True on a worker or pool thread of any Runtime, and while a thread is inside block_on.
  static bool in_runtime_context() noexcept;
  // The Runtime whose worker or pool thread calls this; null on every other thread (a thread
  // inside block_on included).
  static Runtime* current() noexcept;

  struct Impl;

 private:
  friend boost::asio::io_context& io_context(Runtime& runtime);

  void run_blocking_and_wait(const std::function<void()>& fn);

  std::unique_ptr<Impl> impl_;
};

// The refusal text of block_on from inside a runtime context.
extern const char* const kNestedBlockMessage;

}  // namespace fenra::engine
