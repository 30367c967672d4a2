#pragma once
// The contacts and chat route group of the node's owner.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::chat {

http::Router chat_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::chat
