/*
 * Runs equivocation passes on one background thread from construction to destruction. The thread
 * derives the node's key id, creates an EquivocationState that only it touches, uses up one grid
 * tick, defers the next, and then calls run_equivocation_pass once per tick. An exception from a
 * pass is logged and the loop goes on. The destructor and the thread share stopping_ under mutex_,
 * with wake_ cutting a wait short.
 */
#include "loops/equivocation/detector_task.hpp"

#include <pthread.h>

#include <cstdio>

#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/server/error.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::loops::equivocation {

std::unique_ptr<EquivocationDetector> EquivocationDetector::spawn(
    engine::EngineServices services, std::shared_ptr<const records::LocalSigner> local_signer,
    DetectorSettings settings) {
  return std::unique_ptr<EquivocationDetector>(
      new EquivocationDetector(std::move(services), std::move(local_signer), settings));
}

EquivocationDetector::EquivocationDetector(engine::EngineServices services,
                                           std::shared_ptr<const records::LocalSigner> local_signer,
                                           DetectorSettings settings)
    : services_(std::move(services)), local_signer_(std::move(local_signer)), settings_(settings) {
  // Started in the body, after the initialisers have filled the members that run() reads from the
  // new thread.
  thread_ = std::thread([this] { run(); });
}

EquivocationDetector::~EquivocationDetector() {
  {
    // The waiter tests stopping_ under this mutex, so the change cannot fall between its test and
    // its sleep, where the notify would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EquivocationDetector::run() {
  pthread_setname_np(pthread_self(), "fenra-equivoc");
  std::string node_key_id;
  try {
    node_key_id = local_signer_ ? engine::derive_key_id(*local_signer_)
                                : engine::federation_key_id_of(services_);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "equivocation detector: cannot resolve the node identity \u2014 detector NOT "
                    "running",
                    {{"error", e.what()}});
    // Ends the thread only; the object lives on and its destructor still joins.
    return;
  }

  EquivocationState state;
  node::loop_cadence::LoopCadence cadence =
      node::loop_cadence::new_loop_cadence(kLoopName, node::loop_cadence::period_of_secs(settings_.cadence_secs));
  char phase_secs[32];
  std::snprintf(phase_secs, sizeof phase_secs, "%g",
                std::chrono::duration<double>(cadence.slot_offset).count());
  base::log::info(
      kTarget,
      "same-key equivocation detector started (VR 6.1.1 N4; local detection only "
      "\u2014 no consensus, no automatic penalty; streams a window per pass from a "
      "persisted cursor, FenraServer#553; first pass on the grid, at least one cadence out)",
      {{"cadence_secs", settings_.cadence_secs},
       {"phase_secs", std::string_view(phase_secs)},
       {"rows_per_pass", settings_.rows_per_pass},
       {"page", static_cast<std::uint64_t>(settings_.page)}});

  const node::loop_cadence::SleepUntil sleep_until = [this](node::loop_cadence::GridClock::time_point due) {
    std::unique_lock lock(mutex_);
    // wait_until returns the predicate's value, so the result is true when the due time came and
    // false when stopping_ was set, even if that happened before the wait began.
    return !wake_.wait_until(lock, due, [this] { return stopping_; });
  };
  // The first tick is granted at once; the first pass waits for a grid point more than one
  // period away.
  if (!node::loop_cadence::await_cadence_tick(cadence, sleep_until)) return;
  node::loop_cadence::defer_cadence_to(cadence, node::loop_cadence::GridClock::now() + cadence.period);

  // A failed pass does not reset state: the rows it merged before the throw and the pass number it
  // used carry over to the next tick.
  while (node::loop_cadence::await_cadence_tick(cadence, sleep_until)) {
    try {
      (void)run_equivocation_pass(node_key_id, services_, settings_, state);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "equivocation detector pass failed (will retry next cadence)",
                      {{"error", failure_text(e)}});
    }
  }
}

}  // namespace fenra::server::loops::equivocation
