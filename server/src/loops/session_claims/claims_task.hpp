#pragma once

// The session claims on the running node: the claims' view of the engine (its directory, the
// pen that signs a claim as this node's occurrence, the replication kick) and the serve's hold
// on the claims loop. The task owns the loop's stop signal; destroying a task not torn down
// stops the loop and waits for it, so the engine it reads outlives the pass in flight.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "fenra/server/stoppable_task.hpp"
#include "fenra/server/watch.hpp"
#include "loops/session_claims/session_claims.hpp"

namespace fenra::engine {
class Runtime;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::loops::session_claims {

// Signs with `node_signer` when the process's pinned node signer is the occurrence (and the
// signer is that key), else with the engine's own signer when its federation key is the
// occurrence, else refuses with the no-pen text.
std::shared_ptr<const ClaimsNode> engine_claims_node(
    const engine::EngineServices& services,
    std::shared_ptr<const records::LocalSigner> node_signer);

class ClaimsTask : public StoppableTask {
 public:
  ClaimsTask(engine::Runtime& runtime, std::shared_ptr<const ClaimsNode> node,
             SessionClaimsState& state);
};

}  // namespace fenra::server::loops::session_claims
