#pragma once

// The blackhole rule store a mesh transport is built with (MeshTransportConfig::blackhole_store)
// over the node's federation directory: the send path consults, reclaims and counts rules
// through it, and the edge's pruner expires them through the same object.

#include <memory>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::transport {

class BlackholeStore;

// The store over `directory`; null when `directory` is null (no send is then blackholed).
// The directory must carry the blackhole rule operations: one that does not fails every
// consult, and so every send.
std::shared_ptr<BlackholeStore> blackhole_store_over(
    std::shared_ptr<const federation::FederationDirectory> directory);

}  // namespace fenra::edge::transport
