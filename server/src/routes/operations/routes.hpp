#pragma once
// The operations catalogue route group.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::operations {

http::Router operations_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::operations
