#pragma once
// The self route group: the owner's identity, sessions, contact code and invitations.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::self {

http::Router self_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::self
