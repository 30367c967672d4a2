#pragma once

// The replication runtime as the edge's run loop sees it: a registry whose frame routes hand
// every attributed replication frame to the runtime's own registry (`route_frame`), so received
// frames take one routing path. Install the result with Edge::install_replication_registry.

#include <memory>

#include "fenra/edge/cells.hpp"

namespace fenra::edge::replication {

class ReplicationRuntime;

// Keeps `runtime` alive as long as the returned view; does not start or stop it.
std::shared_ptr<edge::ReplicationRuntime> edge_join(std::shared_ptr<ReplicationRuntime> runtime);

}  // namespace fenra::edge::replication
