#pragma once
// The safety route group, served over the node's engine.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::safety {

http::Router safety_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::safety
