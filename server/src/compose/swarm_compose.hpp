#pragma once

// The composition of the content swarm runtime: one per process, started over the serve's Edge
// when the node keeps a lens store and the Edge carries a mesh transport, reused by every later
// serve of the same process. Never throws: every failure is logged and the node serves on with
// less (no runtime, or an empty cohort).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fenra::edge {
class Edge;
namespace blob_swarm {
class RevocationRegister;
}
}  // namespace fenra::edge
namespace fenra::server::loops::swarm {
class SwarmRuntime;
class SwarmSlot;
}  // namespace fenra::server::loops::swarm

namespace fenra::server::compose {

struct SwarmComposition {
  bool lens_store = false;
  bool has_reticulum = false;
  // This node's consent peers; throws when they cannot be read.
  std::function<std::vector<std::string>()> resolve_cohort;
  // Starts a runtime over the cohort.
  std::function<std::shared_ptr<loops::swarm::SwarmRuntime>(std::vector<std::string>)> start;
  // Installs the winner on the Edge.
  std::function<void(const std::shared_ptr<loops::swarm::SwarmRuntime>&)> install;
  loops::swarm::SwarmSlot* slot = nullptr;
};

// The node's one revocation register, shared by every serve of the process as the swarm runtime
// is (the runtime composed by the first serve keeps reading it): fed the rows replication
// admits, read by the chunk source and the converger.
const std::shared_ptr<edge::blob_swarm::RevocationRegister>& process_revocation_register();

// The runtime this serve uses, or null.
std::shared_ptr<loops::swarm::SwarmRuntime> compose_swarm_runtime(const SwarmComposition& composition);

// The composition over a built Edge (null: none) with this node's key id; the converger
// hard-deletes the content `revocations` holds revoked (none: it deletes nothing).
SwarmComposition node_swarm_composition(
    const std::shared_ptr<const edge::Edge>& edge, const std::string& node_key_id,
    bool lens_store,
    std::shared_ptr<const edge::blob_swarm::RevocationRegister> revocations = nullptr);

}  // namespace fenra::server::compose
