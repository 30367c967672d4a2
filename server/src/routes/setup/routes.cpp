/*
 * Joins the setup routes: the remote claim is merged unconditionally, the first-run claim only
 * when setup_state_of yields a state.
 */
#include "routes/setup/routes.hpp"

#include "routes/setup/claim_remote.hpp"
#include "routes/setup/setup_routes.hpp"

namespace fenra::server::routes::setup {

http::Router setup_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (std::optional<SetupState> setup = setup_state_of(parts)) router.merge(setup_router(std::move(*setup)));
  router.merge(claim_remote_router(parts));
  return router;
}

}  // namespace fenra::server::routes::setup
