#pragma once

// The accord's route group: the message intake peers post accord objects to and the list of
// surfaced drills and notices. The state is built once here and shared by every request.

#include <memory>

#include "routes/accord/accord_state.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::accord {

// The state the composition hands over: the node's directory, its accord peers (the configured
// bootstrap peers as "http://{address}", its own listen address left out), the home as the latch
// directory, the node's key id as the latch's node id, exit_on_halt set.
std::shared_ptr<AccordState> accord_state_of(const node::NodeRouterParts& parts);

http::Router accord_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
