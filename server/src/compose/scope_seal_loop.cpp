/*
 * Runs a periodic seal pass over a scope lifecycle on a dedicated thread. The constructor starts
 * the thread, run waits for each cadence tick and then calls run_scope_seal_pass, and the
 * destructor signals the stop and joins. The mutex and condition variable carry only that stop
 * signal.
 */
#include "compose/scope_seal_loop.hpp"

#include <pthread.h>

#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::compose {

namespace {
constexpr std::string_view kTarget = "fenra_server::compose";
}  // namespace

edge::SealOutcome run_scope_seal_pass(edge::ScopeLifecycle& lifecycle,
                                      std::chrono::steady_clock::time_point now) {
  edge::SealOutcome outcome;
  try {
    outcome = lifecycle.seal_scope_address(now);
  } catch (const std::exception& e) {
    // The lifecycle answers every seal itself; an allocation failure is all that reaches here.
    base::log::warn(kTarget, "scope-address seal pass failed (will retry next cadence)",
                    {{"error", e.what()}});
    // The outcome is still the default-constructed one here, since the throwing call never
    // assigned it.
    return outcome;
  }
  if (outcome.sealed != 0 || outcome.unretired != 0) {
    base::log::info(kTarget, kScopeSealed,
                    {{"sealed", static_cast<std::uint64_t>(outcome.sealed)},
                     {"unretired", static_cast<std::uint64_t>(outcome.unretired)}});
  }
  return outcome;
}

ScopeSealLoop::ScopeSealLoop(std::shared_ptr<edge::ScopeLifecycle> lifecycle,
                             std::chrono::nanoseconds period)
    : lifecycle_(std::move(lifecycle)), period_(period) {
  thread_ = std::thread([this] { run(); });
}

ScopeSealLoop::~ScopeSealLoop() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the waiter's
    // check of stopping_ and its sleep, which would delay the join until the next due time.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScopeSealLoop::run() {
  pthread_setname_np(pthread_self(), "fenra-scopeseal");
  node::loop_cadence::LoopCadence cadence = node::loop_cadence::new_loop_cadence(kScopeSealLoopName, period_);
  const node::loop_cadence::SleepUntil sleep_until = [this](node::loop_cadence::GridClock::time_point due) {
    std::unique_lock lock(mutex_);
    // True means the due time came with no stop requested; a stop ends the wait early with false.
    return !wake_.wait_until(lock, due, [this] { return stopping_; });
  };
  while (node::loop_cadence::await_cadence_tick(cadence, sleep_until)) {
    {
      // Catches a stop set after the wait ended. The lock is released before the pass, so the
      // destructor can set the flag while one runs.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    (void)run_scope_seal_pass(*lifecycle_, std::chrono::steady_clock::now());
  }
}

}  // namespace fenra::server::compose
