#pragma once

// The sign-in route groups of one node, merged onto one router: the session routes, the OAuth
// routes with their shared state, and the loopback-only hand-off poll.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::auth {

http::Router sign_in_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::auth
