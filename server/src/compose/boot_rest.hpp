#pragma once

// The stretch of the boot between the canonical prime and the router's states: the mesh-config
// consumers and the background scheduler they bound, the report of a node without its lens
// store, and the serving marker. Nothing here stops the boot: each failure is logged and the
// node serves on with less.
//
// Threads: built and torn down on the serve's thread; the two tasks run on the serve runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "node/config_plane/mesh_config_consumers.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/watch.hpp"
#include "node/serve_marker/serve_marker.hpp"

namespace fenra::server::compose {

class MeshConfigConsumers {
 public:
  // Reads and folds the plane once ("mesh-config consumers primed"), publishes the fold, binds
  // the scheduler to its `load.ceiling` and spawns the consumer task and the ceiling watcher.
  static std::unique_ptr<MeshConfigConsumers> start(
      engine::Runtime& runtime, std::function<node::config_plane::MeshConfigReading()> read,
      std::chrono::milliseconds refresh_period);

  const std::shared_ptr<node::config_plane::FoldedMeshConfig>& folded() const { return folded_; }
  const std::shared_ptr<adapter::BackgroundBound>& scheduler() const { return scheduler_; }

  // Stops both tasks and hands each, by name, to `await_step`.
  void teardown(
      const std::function<void(const std::string&, const std::shared_future<void>&)>& await_step);

 private:
  MeshConfigConsumers() = default;
  std::shared_ptr<node::config_plane::FoldedMeshConfig> folded_;
  std::shared_ptr<adapter::BackgroundBound> scheduler_;
  WatchSender stop_;
  std::shared_future<void> consumer_;
  std::shared_future<void> watcher_;
};

// The warning of a node whose disk is below the lens-store minimum.
void report_lens_store_off(std::uint64_t disk_free_bytes, std::uint64_t min_gib);

// Writes the serving marker unless the boot's read found a live previous serve; answers whether
// this serve wrote it.
bool write_boot_marker(const node::serve_marker::PreviousServe& previous,
                       const std::filesystem::path& data_dir,
                       const config::SocketAddress& read_api_addr, const std::string& key_id);

}  // namespace fenra::server::compose
