/*
 * Mounts the loopback-guarded memory routes when the node's parts ask for diagnostics, and an
 * empty router otherwise.
 */
#include "routes/diagnostics/routes.hpp"

#include "node/context.hpp"
#include "routes/diagnostics/diagnostics.hpp"

namespace fenra::server::routes::diagnostics {

http::Router diagnostics_router(const node::NodeRouterParts& parts) {
  if (!parts.diagnostics) return {};
  return diagnostics_router();
}

}  // namespace fenra::server::routes::diagnostics
