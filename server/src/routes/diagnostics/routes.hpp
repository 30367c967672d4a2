#pragma once
// The diagnostics route group, served when the node runs with diagnostics on.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::diagnostics {

http::Router diagnostics_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::diagnostics
