#pragma once

// The accord provisioning surface: the routes through which a holder, at the machine their
// token and USB key are plugged into, provisions and signs accord steps. These routes take a
// PKCS#11 module path and a PIN from the request and drive the local token, so they answer only
// a loopback peer.

#include "http/router.hpp"

namespace fenra::server::compose {
struct NodeRouterParts;
}

namespace fenra::server::accord {

// POST /v1/accord/provision-holder on the blocking pool, behind the loopback guard.
http::Router accord_provision_router(const compose::NodeRouterParts& parts);

}  // namespace fenra::server::accord
