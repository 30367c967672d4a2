#pragma once
// The operator route group: the owner's view of the node and its reader decisions, the node
// state, and the mesh status.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::operator_acts {

http::Router operator_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::operator_acts
