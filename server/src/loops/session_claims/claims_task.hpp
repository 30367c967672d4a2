#pragma once

// The serve's hold on the session claims loop. The task owns the loop's stop signal; destroying
// a task not torn down stops the loop and waits for it, so the engine it reads outlives the pass
// in flight.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "fenra/server/stoppable_task.hpp"
#include "fenra/server/watch.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::engine {
class Runtime;
}  // namespace fenra::engine

namespace fenra::server::loops::session_claims {

class ClaimsTask : public StoppableTask {
 public:
  ClaimsTask(engine::Runtime& runtime, std::shared_ptr<const ClaimsNode> node,
             SessionClaimsState& state);
};

}  // namespace fenra::server::loops::session_claims
