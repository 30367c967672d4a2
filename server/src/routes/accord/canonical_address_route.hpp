#pragma once

// POST /v1/accord/canonical/address: the accord holders re-bind a canonical server's transport
// destination. One valid seat signature over the update's canonical JSON authorises it; the
// node stores the destination through its directory. No owner gate: the signatures are the
// authority, and nothing is written before they verify.

#include <memory>

#include "routes/accord/accord_state.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::accord {

http::Response post_canonical_address(AccordState& state, const http::Request& request);

http::Router accord_canonical_address_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
