#pragma once
// The trust root route group.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::trust_root {

http::Router trust_root_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::trust_root
