#pragma once
// The accord route group: the accord object and its acts, the holder duties and the
// provisioning of holder tokens.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::accord {

http::Router accord_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::accord
