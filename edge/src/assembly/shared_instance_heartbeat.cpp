#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"

#include <exception>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge::assembly {
namespace {
constexpr std::string_view kTarget = "fenra_edge::shared_instance";
}

void run_shared_instance_heartbeat(
    std::shared_ptr<const federation::FederationDirectory> directory,
    records::SharedInstanceLease lease, ShutdownReceiver stop, std::chrono::milliseconds cadence) {
  int failures = 0;
  for (;;) {
    if (stop.wait_for(cadence)) {
      base::log::info(kTarget, "shared-instance heartbeat: shutdown signal received; exiting loop",
                      {{"instance_name", lease.instance_name}});
      return;
    }
    try {
      std::optional<records::SharedInstanceLease> refreshed =
          directory->heartbeat_shared_instance(lease);
      failures = 0;
      if (!refreshed) {
        base::log::warn(kTarget,
                        "Reticulum shared-instance lease was stolen (sibling promoted; this "
                        "process is demoted to a stale server). Restart this worker to re-elect.",
                        {{"instance_name", lease.instance_name}});
        return;
      }
      lease = std::move(*refreshed);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "shared-instance heartbeat backend error",
                      {{"instance_name", lease.instance_name}, {"error", e.what()}});
      if (++failures >= kSharedInstanceHeartbeatMaxFailures) {
        base::log::error(kTarget,
                         "shared-instance heartbeat: 6 consecutive backend errors \u2014 "
                         "abandoning heartbeat task. Lease will expire after the staleness "
                         "window.",
                         {{"instance_name", lease.instance_name}});
        return;
      }
    }
  }
}

}  // namespace fenra::edge::assembly
