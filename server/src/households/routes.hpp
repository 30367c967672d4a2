#pragma once
// The household route group: GET and POST /v1/families and GET /v1/families/{id}.

#include "fenra/server/http/router.hpp"

namespace fenra::server::compose {
struct NodeRouterParts;
}

namespace fenra::server::households {

http::Router households_router(const compose::NodeRouterParts& parts);

}  // namespace fenra::server::households
