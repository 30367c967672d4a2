#pragma once

// The accord provisioning surface: the routes through which a holder, at the machine their
// token and USB key are plugged into, provisions and signs accord steps. These routes drive the
// local token with a PIN from the request, through a PKCS#11 module the operator allows (a
// request may only choose among those), for the owner's session alone; they answer only a
// loopback peer.

#include <string>
#include <string_view>

#include "routes/accord/token_access.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::accord {

// The refusal body of the final-genesis routes: {"error": reason, "reason_id": reason,
// "detail": message} with the given status.
http::Response final_genesis_error(int status, std::string_view reason_id, std::string message);

// 410 accord.genesis_superseded whatever the request: the re-mint by propose and cosign gave way
// to the one final-genesis ceremony.
http::Response retired_genesis_remint(const http::Request& request);

// POST /v1/accord/provision-holder and GET /v1/accord/yubikey-status on the blocking pool, and
// the retired POST /v1/accord/genesis/propose and /cosign, all behind the loopback guard; the
// provisioning asks `access` for the owner's session and the module.
http::Router accord_provision_router(TokenAccess access);
// Over the node's sign-in store and configuration (token_access_of).
http::Router accord_provision_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::accord
