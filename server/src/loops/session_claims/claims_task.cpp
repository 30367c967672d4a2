/*
 * Runs the session claims loop on one of the runtime's blocking workers and signals its end
 * through a shared future, which completes whether the loop returns or ends with a std::exception.
 */
#include "loops/session_claims/claims_task.hpp"

#include <exception>
#include <future>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "loops/session_claims/claims_pass.hpp"

namespace fenra::server::loops::session_claims {

ClaimsTask::ClaimsTask(engine::Runtime& runtime, std::shared_ptr<const ClaimsNode> node,
                       SessionClaimsState& state)
    : StoppableTask("session claims") {
  auto done = std::make_shared<std::promise<void>>();
  done_ = done->get_future().share();
  // The closure shares ownership of `node` but only borrows `state`, which must therefore outlive
  // the loop.
  runtime.spawn_blocking(
      [done, node = std::move(node), &state, shutdown = stop_.subscribe()]() mutable {
        try {
          run_session_claims_loop(*node, state, std::move(shutdown));
        } catch (const std::exception& e) {
          base::log::error(kTarget, "session claims loop ended with error", {{"error", e.what()}});
        }
        done->set_value();
      });
}

}  // namespace fenra::server::loops::session_claims
