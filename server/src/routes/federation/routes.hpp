#pragma once
// The federation route group: every route under /v1/federation/ of one node. Peering and the
// peers are this folder's own; the conformance declaration, the owner's announce and the
// federation administration acts keep their handlers beside the matter they read (node/
// conformance, routes/setup, routes/operator) and are registered here.

#include "fenra/server/http/router.hpp"
#include "node/conformance/conformance.hpp"
#include "routes/operator/federation_admin.hpp"
#include "routes/setup/announce.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::federation {

http::Router federation_router(const node::NodeRouterParts& parts);

// GET /v1/federation/conformance.
http::Router conformance_router(node::conformance::ConfigRead read);
// POST /v1/federation/announce, behind the loopback guard.
http::Router announce_router(setup::AnnounceState state);
// GET /v1/federation/self-key-record (when the state holds the record), POST
// /v1/federation/consent, /v1/federation/erase-agent-traces and /v1/federation/adopt-scrubbed
// over a state of the caller's making (the tests' doubles).
http::Router federation_admin_router(operator_acts::FederationAdminState state);

}  // namespace fenra::server::routes::federation
