#pragma once

// The swarm runtime as a serving node composes it: the holdings it lists, the transport and the
// signer it publishes through, the claim routing it installs on the Edge, and the process-wide
// slot that keeps one runtime per process.
//
// The runtime outlives a serve (a host that serves again reuses it), while each serve builds its
// own Edge; so the node's holdings source, transport and signer act on the process's current
// Edge at the moment of each call rather than on the Edge of the serve that composed them.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::edge {
class Edge;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::loops::swarm {

// The fountain content `publisher_key_id` publishes that this directory holds, in the listing's
// order (newest admission first), each unit with the ids of its held symbols, ascending.
// Throws the directory's error.
std::vector<HeldContent> held_content(const federation::FederationDirectory& directory,
                                      std::string_view publisher_key_id);

// Lists the fountain content this node publishes, read from the current Edge's directory.
// Throws base::Error when no Edge is current or the directory read fails.
std::shared_ptr<FountainHoldingsSource> node_holdings_source(std::string local_key_id);
// Sends over the current Edge's mesh transport. Throws base::Error when there is none or the
// transport refuses.
std::shared_ptr<ClaimTransport> node_claim_transport();
// Signs each claim envelope with the current Edge's signers.
ClaimSigner node_claim_signer(std::string key_id);

// Installs the runtime on the Edge: its timings, and the claim route through which the Edge's
// dispatch admits inbound holding claims and stores them in the runtime's holder map. An
// installation replaces an earlier one; the same runtime again is a no-op the Edge logs at debug
// level.
void install_claim_routing(const edge::Edge& edge, const std::shared_ptr<SwarmRuntime>& runtime);

// The one swarm runtime of the process: set once, by the composition that wins.
class SwarmSlot {
 public:
  std::shared_ptr<SwarmRuntime> held() const;
  // Sets the slot when it is empty; answers whether this call set it.
  bool try_set(const std::shared_ptr<SwarmRuntime>& runtime);
  static SwarmSlot& process();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SwarmRuntime> held_;  // guarded by mutex_; never emptied once set
};

}  // namespace fenra::server::loops::swarm
