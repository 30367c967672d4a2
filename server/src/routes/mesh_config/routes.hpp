#pragma once
// The mesh configuration route group: the owner's mesh configuration surface and the
// configuration API.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::mesh_config {

http::Router mesh_config_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::mesh_config
