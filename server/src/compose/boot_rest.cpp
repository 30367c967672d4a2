// Mesh-config consumers, background scheduler, lens-store report and serving marker at boot.

#include "compose/boot_rest.hpp"

#include "fenra/base/log.hpp"
#include "fenra/server/adapter.hpp"

namespace fenra::server::compose {

namespace {
constexpr std::string_view kTarget = "fenra_server::compose";
}

// The first read runs on the caller's thread, so a fold is already published when the consumer
// task is spawned and when the ceiling is taken from it below.
std::unique_ptr<MeshConfigConsumers> MeshConfigConsumers::start(
    engine::Runtime& runtime, std::function<node::config_plane::MeshConfigReading()> read,
    std::chrono::milliseconds refresh_period) {
  std::unique_ptr<MeshConfigConsumers> out(new MeshConfigConsumers());
  out->folded_ = std::make_shared<node::config_plane::FoldedMeshConfig>();
  std::optional<node::config_plane::MeshConfigFold> fold;
  try {
    fold = node::config_plane::fold_mesh_config(read(), "mesh-config consumers primed");
  } catch (const std::exception& e) {
    // A read that throws is folded from its error text, so the fold is set on this path too and
    // the boot carries on. Exceptions not derived from std::exception still leave this function.
    fold = node::config_plane::fold_mesh_config(std::string(e.what()), "mesh-config consumers primed");
  }
  out->folded_->publish(std::move(fold));
  // The reader is moved into the consumer here, so the priming read above has to come first.
  out->consumer_ = node::config_plane::spawn_mesh_config_consumer(runtime, out->folded_, std::move(read),
                                                            out->stop_.subscribe(), refresh_period);

  // The permits come from the published fold, so this must follow the first publish.
  const std::size_t permits = node::config_plane::load_ceiling_permits(out->folded_->latest());
  out->scheduler_ = std::make_shared<adapter::BackgroundBound>(permits);
  base::log::info(kTarget, "background scheduler bound (load.ceiling)",
                  {{"max_concurrent_tasks",
                    static_cast<std::uint64_t>(out->scheduler_->granted_permits())}});
  out->watcher_ = node::config_plane::watch_load_ceiling(runtime, out->scheduler_, out->folded_,
                                                   out->stop_.subscribe());
  return out;
}

void MeshConfigConsumers::teardown(
    const std::function<void(const std::string&, const std::shared_future<void>&)>& await_step) {
  // Both tasks subscribed to this one signal, so it is sent before the first wait: the watcher can
  // wind down while the consumer is still being awaited.
  stop_.send(true);
  await_step("mesh-config consumer", consumer_);
  await_step("load.ceiling watcher", watcher_);
}

void report_lens_store_off(std::uint64_t disk_free_bytes, std::uint64_t min_gib) {
  // The shift by 30 divides by 2^30 and rounds down: 5905580032 bytes, which is 5.5 GiB, is logged
  // as 5.
  base::log::warn(kTarget,
                  "lens-store capability OFF (low disk) \u2014 corpus-growth tiers "
                  "(scorer/holonomic/replication) disabled, but the read API + fabric surface "
                  "still serve on the read-API port [#279]",
                  {{"disk_free_gib", disk_free_bytes >> 30}, {"min_gib", min_gib}});
}

bool write_boot_marker(const node::serve_marker::PreviousServe& previous,
                       const std::filesystem::path& data_dir,
                       const config::SocketAddress& read_api_addr, const std::string& key_id) {
  const auto* present = std::get_if<node::serve_marker::Present>(&previous);
  // Only a recorded serve whose process is alive withholds the marker; one whose process is gone
  // falls through to the write.
  if (present != nullptr && present->pid_alive) {
    base::log::warn(kTarget,
                    "serve marker withheld \u2014 the previous serve on this home is still "
                    "running; its marker stands until it stops (FenraServer#568)");
    return false;
  }
  // A set error code means the write failed; the caller gets the same false as for a withheld
  // marker.
  if (std::error_code ec =
          node::serve_marker::write_serve_marker(data_dir, read_api_addr.to_string(), key_id)) {
    base::log::warn(kTarget, "could not write the serve marker", {{"error", ec.message()}});
    return false;
  }
  return true;
}

}  // namespace fenra::server::compose
