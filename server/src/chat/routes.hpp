#pragma once
// The contacts and chat route group of the node's owner.

#include "fenra/server/http/router.hpp"

namespace fenra::server::compose {
struct NodeRouterParts;
}

namespace fenra::server::chat {

http::Router chat_router(const compose::NodeRouterParts& parts);

}  // namespace fenra::server::chat
