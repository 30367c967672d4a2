#pragma once

// The accord provisioning surface: the routes through which a holder, at the machine their
// token and USB key are plugged into, provisions and signs accord steps. These routes take a
// PKCS#11 module path and a PIN from the request and drive the local token, so they answer only
// a loopback peer.

#include <string>
#include <string_view>

#include "http/router.hpp"

namespace fenra::server::compose {
struct NodeRouterParts;
}

namespace fenra::server::accord {

// The refusal body of the final-genesis routes: {"error": reason, "reason_id": reason,
// "detail": message} with the given status.
http::Response final_genesis_error(int status, std::string_view reason_id, std::string message);

// 410 accord.genesis_superseded whatever the request: the re-mint by propose and cosign gave way
// to the one final-genesis ceremony.
http::Response retired_genesis_remint(const http::Request& request);

// POST /v1/accord/provision-holder and GET /v1/accord/yubikey-status on the blocking pool, and
// the retired POST /v1/accord/genesis/propose and /cosign, all behind the loopback guard.
http::Router accord_provision_router(const compose::NodeRouterParts& parts);

}  // namespace fenra::server::accord
