#pragma once

// The consumers of the mesh configuration while a node serves: the folded configuration
// channel (the latest fold, or none when the plane could not be read), the task that keeps it
// current, the background scheduler's permit count that `load.ceiling` bounds and the watcher
// that follows it.
//
// Threads: the channel is shared by its publisher task and any number of readers; every member
// takes its own lock. The tasks run on the serve runtime's blocking pool and end with the
// serve's stop signal.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/config_plane/mesh_config.hpp"
#include "fenra/server/watch.hpp"

namespace fenra::engine {
class Runtime;
}
namespace fenra::server::adapter {
class BackgroundBound;
}

namespace fenra::server::node::config_plane {

inline constexpr std::string_view kMeshConfigTarget = "fenra_server::mesh_config";

// A plane read, or the error that stopped it.
using MeshConfigReading = std::variant<MeshConfigPlane, std::string>;

// The fold of a reading (the most restrictive value of each key across the roots read), logged
// under `label`: info when every root was read, a warning naming the unreadable roots when the
// read was partial, a warning with the error when nothing could be read (none then).
std::optional<MeshConfigFold> fold_mesh_config(const MeshConfigReading& reading,
                                               std::string_view label);

class FoldedMeshConfig {
 public:
  void publish(std::optional<MeshConfigFold> fold);
  std::optional<MeshConfigFold> latest() const;
  // Bumped by every publish.
  std::uint64_t version() const;
  // Until a publish after `seen` or `timeout`; answers the version then.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<MeshConfigFold> fold_;  // guarded by mutex_
  std::uint64_t version_ = 0;           // guarded by mutex_
};

// The permits `load.ceiling` grants: the folded value clamped to 1..4096, 64 without a fold
// or without a reading of the key.
std::size_t load_ceiling_permits(const std::optional<MeshConfigFold>& fold);

// Re-reads the plane every `period` and publishes each fold whose settings changed, until the
// stop watch turns true.
std::shared_future<void> spawn_mesh_config_consumer(engine::Runtime& runtime,
                                                    std::shared_ptr<FoldedMeshConfig> channel,
                                                    std::function<MeshConfigReading()> read,
                                                    WatchReceiver stop,
                                                    std::chrono::milliseconds period);

// Follows the channel and moves the bound's permits whenever the folded ceiling changes, until
// the stop watch turns true.
std::shared_future<void> watch_load_ceiling(engine::Runtime& runtime,
                                            std::shared_ptr<adapter::BackgroundBound> bound,
                                            std::shared_ptr<FoldedMeshConfig> channel,
                                            WatchReceiver stop);
// One step of the watcher: answers the new permit count when it differs from `current`, after
// moving the bound and logging the change.
std::optional<std::size_t> follow_load_ceiling(adapter::BackgroundBound& bound,
                                               const std::optional<MeshConfigFold>& fold,
                                               std::size_t current);

}  // namespace fenra::server::node::config_plane
