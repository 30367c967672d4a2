#pragma once

// GET /v1/accord-holders: the holder roster as this node sees it, the seats of the kill-switch
// roster beside every key registered as an accord holder. Registering a key does not seat it;
// the view shows both so that an operator sees the difference. Reads only; no caller check.

#include <memory>

#include "accord/accord_state.hpp"
#include "http/router.hpp"

namespace fenra::server::accord {

// 200 with the roster view, or 503 "store: {error}" when the registered keys cannot be listed
// or the roster resolution fails in the store.
http::Response get_accord_holders(const AccordState& state);

http::Router accord_holder_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::accord
