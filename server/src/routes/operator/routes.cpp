/*
 * Joins the self view and the reader decisions, the node state routes and the mesh status routes
 * into one router, all built from the same node parts.
 */
#include "routes/operator/routes.hpp"

#include "routes/admin/routes.hpp"
#include "routes/operator/federation_admin.hpp"
#include "routes/operator/node_state_routes.hpp"
#include "routes/operator/operator_routes.hpp"

namespace fenra::server::routes::operator_acts {

http::Router operator_router(const node::NodeRouterParts& parts) {
  http::Router router = operator_router(routes::admin::admin_node_of(parts));
  router.merge(node_state_router(parts));
  router.merge(mesh_status_router(parts));
  return router;
}

}  // namespace fenra::server::routes::operator_acts
