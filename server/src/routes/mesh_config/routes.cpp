/*
 * Builds the group's router by merging the surface's routes, when the parts yield a state for
 * them, with the configuration API's, mounted either way.
 */
#include "routes/mesh_config/routes.hpp"

#include "routes/mesh_config/config_api.hpp"
#include "routes/mesh_config/mesh_config_surface.hpp"

namespace fenra::server::routes::mesh_config {

http::Router mesh_config_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (std::optional<MeshConfigSurfaceState> state = mesh_config_state_of(parts)) {
    router.merge(mesh_config_router(*state));
  }
  router.merge(config_api_router(parts));
  return router;
}

}  // namespace fenra::server::routes::mesh_config
