#pragma once

// The owner's own signed routes: POST /v1/self/login and POST /v1/self/occurrence. Both answer
// any peer: their authority is the request signature, never the address.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::auth {

// Empty without an engine; the login route also needs the certificate store.
http::Router self_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::auth
