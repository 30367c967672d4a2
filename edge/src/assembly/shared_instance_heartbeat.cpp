/*
 * Keeps a shared-instance lease fresh from a loop that waits one cadence, sends the lease to the
 * directory and carries the returned lease into the next round. It ends on the shutdown signal,
 * when the directory returns no lease, or after a run of consecutive errors. The cadence can be
 * read from the environment, with a built-in default.
 */
#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge::assembly {
namespace {
constexpr std::string_view kTarget = "fenra_edge::shared_instance";
}

std::chrono::milliseconds shared_instance_heartbeat_cadence() {
  const char* raw = std::getenv("FENRA_EDGE_SHARED_INSTANCE_HEARTBEAT_MS");
  if (raw == nullptr) return kSharedInstanceHeartbeatCadence;
  const std::string_view text(raw);
  std::chrono::milliseconds::rep count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be a number of at least 1: "500" gives 500 ms, while "500ms", "0", "-5"
  // and an overflowing number quietly give the default. A zero cadence would leave the loop
  // without a pause.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count <= 0) {
    return kSharedInstanceHeartbeatCadence;
  }
  return std::chrono::milliseconds(count);
}

void run_shared_instance_heartbeat(
    std::shared_ptr<const federation::FederationDirectory> directory,
    records::SharedInstanceLease lease, ShutdownReceiver stop, std::chrono::milliseconds cadence) {
  int failures = 0;
  for (;;) {
    // The wait comes first, so the first heartbeat goes out one cadence after the start, and
    // errors are retried at the same pace.
    if (stop.wait_for(cadence)) {
      base::log::info(kTarget, "shared-instance heartbeat: shutdown signal received; exiting loop",
                      {{"instance_name", lease.instance_name}});
      return;
    }
    try {
      std::optional<records::SharedInstanceLease> refreshed =
          directory->heartbeat_shared_instance(lease);
      // Any answer clears the count, even an empty one, so errors with a successful call between
      // them never add up.
      failures = 0;
      if (!refreshed) {
        base::log::warn(kTarget,
                        "Reticulum shared-instance lease was stolen (sibling promoted; this "
                        "process is demoted to a stale server). Restart this worker to re-elect.",
                        {{"instance_name", lease.instance_name}});
        return;
      }
      // Replaced only on success; after an error the next round sends the last lease again.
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
