#pragma once

// The duty conferral routes: POST /v1/accord/duty/propose builds a conferral and the proposing
// holder's scrub; POST /v1/accord/duty/cosign adds one more holder's scrub to a partial and, when
// the distinct scrubs reach the accord's quorum, hands it to the directory's admission. Their
// authority is the holder's hardware-held key opened on this node, which only the owner's
// session asks the node to open, through a PKCS#11 module the operator allows. The partial is
// the whole state of a conferral; this node keeps nothing between requests.
//
// Both answer only a loopback peer: the holder's token and USB key are plugged into this host.
//
// Blocking: both wait on the token and read the directory, so both run on the blocking pool.

#include <memory>

#include "routes/accord/token_access.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::accord {

struct DutyState {
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;  // never null
  TokenAccess token{};
};

http::Response propose_duty_conferral(const DutyState& state, const http::Request& request);
http::Response post_duty_cosign(const DutyState& state, const http::Request& request);

http::Router duty_router(std::shared_ptr<const DutyState> state);
// Over the node's directory; needs the engine.
http::Router duty_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::accord
