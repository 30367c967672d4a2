/*
 * Builds the group's single router: the provisioning routes are merged unconditionally, while the
 * accord and duty routes join only when the node has an engine to back them.
 */
#include "routes/accord/routes.hpp"

#include "node/context.hpp"
#include "routes/accord/accord_router.hpp"
#include "routes/accord/duty_routes.hpp"
#include "routes/accord/provision_router.hpp"

namespace fenra::server::routes::accord {

http::Router accord_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (parts.node.engine) {
    router.merge(accord_router(accord_state_of(parts)));
    router.merge(duty_router(parts));
  }
  router.merge(accord_provision_router(parts));
  return router;
}

}  // namespace fenra::server::routes::accord
