#pragma once

// The shared-instance lease's heartbeat: the process elected server of a shared instance keeps
// its lease fresh so that no sibling takes it over. It runs on a thread of the engine's runtime
// until the shutdown signal, a takeover by another process or too many backend errors in a row.

#include <chrono>
#include <memory>

#include "fenra/edge/channels.hpp"
#include "fenra/records/shared_instance_lease.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::assembly {

inline constexpr std::chrono::milliseconds kSharedInstanceHeartbeatCadence{10'000};
inline constexpr int kSharedInstanceHeartbeatMaxFailures = 6;

// The cadence a heartbeat is spawned with: kSharedInstanceHeartbeatCadence, unless
// FENRA_EDGE_SHARED_INSTANCE_HEARTBEAT_MS holds a whole positive number of milliseconds (a test
// of the lease's refresh drives it short).
std::chrono::milliseconds shared_instance_heartbeat_cadence();

// Refreshes `lease` through `heartbeat_shared_instance` once per `cadence` until `stop` is
// signalled (checked before each refresh), the directory reports the lease as lost, or
// kSharedInstanceHeartbeatMaxFailures refreshes fail in a row. Blocks the calling thread.
void run_shared_instance_heartbeat(
    std::shared_ptr<const federation::FederationDirectory> directory,
    records::SharedInstanceLease lease, ShutdownReceiver stop,
    std::chrono::milliseconds cadence = kSharedInstanceHeartbeatCadence);

}  // namespace fenra::edge::assembly
