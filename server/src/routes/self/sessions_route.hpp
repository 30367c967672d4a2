#pragma once

// GET /v1/self/sessions: the owner's read-only view of which of their devices answers in each
// exchange. Owner-only; reads the sign-in store and the directory on the blocking pool.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::self {

inline constexpr std::string_view kSessionsUnavailable =
    "The node could not read which of your devices is answering. Try again shortly.";

// Empty without an engine or a sign-in store.
http::Router self_sessions_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::self
