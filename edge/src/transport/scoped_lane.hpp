#pragma once

// The mesh transport's scoped lane as its own state: the edge's scope address table (set once)
// and the register of this node's derived destinations, with the node handles the lane works
// through. Private to the transport's sources.

#include <map>
#include <memory>
#include <mutex>

#include "fenra/edge/rooms/scope_address_table.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace bravindle {
class Identity;
}
namespace bravindle::driver {
class ReticulumNode;
}

namespace fenra::edge::transport {

class MeshTransport;

struct ScopedLane {
  std::mutex mutex;  // guards both members; never held across a node call
  std::shared_ptr<const ScopeAddressTable> table;
  // The derived destinations registered with the node, and the scope each listens for.
  std::map<DestinationHash, records::CohortScope> registered;
};

// What the scoped lane needs of a running transport; valid while the transport lives.
struct MeshScopedAccess {
  struct Handles {
    bravindle::driver::ReticulumNode* node = nullptr;
    const bravindle::Identity* identity = nullptr;
    ScopedLane* lane = nullptr;
  };
  static Handles of(const MeshTransport& transport);
  // The whole state, for the scoped links' operations (defined beside the state).
  static MeshTransport::State& state_of(const MeshTransport& transport);
};

}  // namespace fenra::edge::transport
