#pragma once
// The household route group: GET and POST /v1/families and GET /v1/families/{id}.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::families {

http::Router families_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::families
