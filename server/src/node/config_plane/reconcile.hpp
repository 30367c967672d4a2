#pragma once

// The configuration reconcile loop: when a writer of the configuration plane gives the wake
// signal, the live configuration is resolved again from the rows and republished on the serve's
// latest-value channel when it changed. The loop runs as one task on the serve runtime's blocking
// pool until the serve's stop signal turns true (or its sender is gone).
//
// Threads: the wake and the channel are shared by reference counting and guarded by their own
// mutexes; no lock is held while the configuration is resolved.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "node/config_plane/config_plane.hpp"
#include "fenra/server/watch.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::server::node::config_plane {

using ConfigMap = std::map<std::string, ConfigEntry>;

// A level-triggered nudge: notifies made while nobody waits are kept until the next wait.
class ConfigWake {
 public:
  void notify();
  // True when a nudge was taken; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  // How many waits found no nudge pending and began to block: a test reads it to see a loop go
  // back to waiting with nothing left to do.
  std::uint64_t waits() const;

 private:
  mutable std::mutex mutex_;  // guards pending_ and waits_
  std::condition_variable changed_;
  bool pending_ = false;
  std::uint64_t waits_ = 0;
};

// One sender, any number of readers, each reading only the newest value.
class LiveConfig {
 public:
  explicit LiveConfig(ConfigMap first);
  void publish(ConfigMap value);
  std::shared_ptr<const ConfigMap> latest() const;
  std::uint64_t version() const;  // 0 for the first value, one more per publish

 private:
  mutable std::mutex mutex_;  // guards value_ and version_
  std::shared_ptr<const ConfigMap> value_;
  std::uint64_t version_ = 0;
};

struct ConfigReconcileState {
  std::function<ConfigMap()> resolve;  // the live configuration from the rows; may throw
  std::shared_ptr<ConfigWake> wake;
  std::shared_ptr<LiveConfig> live;
  WatchReceiver stop;
};

// The loop body; returns when the stop signal turns true or its sender is gone.
void config_reconcile_loop(ConfigReconcileState state);
// Starts the loop on `runtime`'s blocking pool; the future is ready once the loop has ended.
std::shared_future<void> spawn_config_reconcile(engine::Runtime& runtime,
                                                ConfigReconcileState state);

}  // namespace fenra::server::node::config_plane
