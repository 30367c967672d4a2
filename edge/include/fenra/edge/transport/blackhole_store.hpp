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
class MeshTransport;

// The store over `directory`; null when `directory` is null (no send is then blackholed).
// The directory must carry the blackhole rule operations: one that does not fails every
// consult, and so every send.
std::shared_ptr<BlackholeStore> blackhole_store_over(
    std::shared_ptr<const federation::FederationDirectory> directory);

// Empties the transport's cached rule table, so that a rule the edge itself just added or
// removed binds from the next send on rather than after the cache's two seconds.
void invalidate_blackhole_cache(const MeshTransport& transport);

}  // namespace fenra::edge::transport
