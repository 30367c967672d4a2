#pragma once

// The sign-in route groups of one node, merged onto one router: the session routes, the OAuth
// routes with their shared state, the loopback-only hand-off poll, the password login and the self
// sign-in routes.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::auth {

http::Router auth_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::auth
