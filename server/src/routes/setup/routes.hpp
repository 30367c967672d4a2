#pragma once
// The setup route group: the first-run claim behind the loopback guard and the remote claim.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::setup {

http::Router setup_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::setup
