#pragma once
// The community route group of the node's owner.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::communities {

http::Router communities_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::communities
