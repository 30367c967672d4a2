/*
 * Passes the node's engine parts and optional Ed25519 signer to the other safety_router; without
 * an engine the router is empty.
 */
#include "routes/safety/routes.hpp"

#include "node/context.hpp"
#include "node/signer.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/safety/safety_routes.hpp"

namespace fenra::server::routes::safety {

http::Router safety_router(const node::NodeRouterParts& parts) {
  if (!parts.node.engine) return {};
  return safety_router(parts.node.engine->parts(),
                       parts.node.signer ? parts.node.signer->ed25519 : nullptr);
}

}  // namespace fenra::server::routes::safety
