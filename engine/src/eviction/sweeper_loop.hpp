#pragma once

// The background eviction loop of one engine: a task on the engine's runtime that waits one
// interval, runs one sweep on the blocking pool, logs what it did and waits again, until its
// stop signal. A new timer is armed after each sweep, so sweeps of one loop never overlap and
// each starts one interval after the previous one ended.
//
// The stop signal keeps one permit: given while a sweep runs, the loop ends at its next wait
// without another sweep. The loop holds no share of the runtime: when the runtime shuts down
// (engine teardown) the pending wait is dropped and a sweep in progress runs to its end on the
// pool, which the runtime joins. The handle may outlive the runtime: it keeps nothing of the
// runtime's, and a stop signal given after the runtime ended only sets the flag. Log target
// `fenra_persist::engine`.

#include <functional>
#include <memory>
#include <optional>

#include "fenra/engine/eviction_sweeper.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::engine::eviction {

// One sweep to completion; throws on failure (the loop logs and goes on).
using SweepOnce = std::function<SweepReport()>;

class EvictionSweeperLoop {
 public:
  struct State;
  explicit EvictionSweeperLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Fires the stop signal; never waits.
  void shutdown() const;
  // True once the loop took the signal and ended.
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Nothing for no configuration or an unbounded budget; otherwise the loop, started on
// `runtime` with the cadence effective_sweep_interval(config->interval).
std::optional<EvictionSweeperLoop> start_eviction_sweeper(
    Runtime& runtime, const std::optional<EvictionSweeperConfig>& config, SweepOnce sweep);

}  // namespace fenra::engine::eviction
