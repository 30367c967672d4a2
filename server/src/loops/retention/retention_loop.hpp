#pragma once

// The retention loop: one retention pass per tick of its cadence, in the `retention` slot of
// the loop grid, each under a permit of the node's background scheduler. Bounds and cadence
// are hot: the bounds are read from the live configuration at every tick, and a changed cadence
// re-arms the wait at once (the live configuration is looked at least once a second). The first
// pass comes between one and two cadences after the start, never at start-up; missed ticks are
// not replayed.
//
// Threads: one task on the serve runtime's blocking pool; the pass runs inside it, so passes
// never overlap, and neither configuration nor shutdown is watched while a pass runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "node/config_plane/reconcile.hpp"
#include "fenra/server/stoppable_task.hpp"
#include "fenra/server/watch.hpp"
#include "loops/retention/retention_pass.hpp"

namespace fenra::engine {
class Runtime;
}
namespace fenra::server::adapter {
class BackgroundBound;
}

namespace fenra::server::loops::retention {

inline constexpr std::uint64_t kDefaultCadenceSecs = 3600;
inline constexpr std::uint32_t kDefaultMaxAgeDays = 90;

struct RetentionSettings {
  std::uint64_t cadence_secs = kDefaultCadenceSecs;
  lens::RetentionBounds bounds;
};
// The effective settings of a configuration: `retention.cadence_secs` (> 0, default 3600),
// `retention.max_age_days` (0..2^32-1, default 90), `retention.max_disk_gb` (>= 0, default 0),
// `retention.audit_log_max_age_days` (0..2^32-1, default 0); a value of 0 makes a bound absent.
RetentionSettings retention_settings(const node::config_plane::ConfigMap& config);

struct RetentionLoopInputs {
  // The live configuration; the loop holds it weakly and ends, silently, once it is gone.
  std::shared_ptr<node::config_plane::LiveConfig> live;
  WatchReceiver shutdown;
  RetentionStore store;
  std::shared_ptr<adapter::BackgroundBound> scheduler;  // null: passes run without a permit
  // How long one second of the cadence and of the configuration look lasts: a node keeps real
  // seconds; a test shortens them to see many ticks soon.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

// The loop body; returns when the node shuts down or the live configuration is gone.
void retention_loop(RetentionLoopInputs inputs);
// Starts the loop on `runtime`'s blocking pool; the future is ready once the loop has ended.
std::shared_future<void> spawn_retention_loop(engine::Runtime& runtime, RetentionLoopInputs inputs);

// The serve's hold on the loop: it owns the shutdown signal. Destroying a task not torn down
// stops the loop and waits for it, so the store it sweeps outlives the pass in flight.
class RetentionTask : public StoppableTask {
 public:
  RetentionTask(engine::Runtime& runtime, std::shared_ptr<node::config_plane::LiveConfig> live,
                RetentionStore store, std::shared_ptr<adapter::BackgroundBound> scheduler);
};

}  // namespace fenra::server::loops::retention
