#pragma once

// The owner's federation administration routes served from here: the adoption of an
// accord-scrubbed key record. Each handler makes its own owner checks on every request.

#include "http/router.hpp"

namespace fenra::server::compose {
struct NodeRouterParts;
}
namespace fenra::server::admin {
struct AdminNode;
}

namespace fenra::server::operator_acts {

// POST /v1/federation/adopt-scrubbed.
http::Response adopt_scrubbed(const http::Request& request, const admin::AdminNode& node);

http::Router federation_admin_router(const compose::NodeRouterParts& parts);
// The same routes over a node of the caller's making (the tests' doubles).
http::Router federation_admin_router(admin::AdminNode node);

}  // namespace fenra::server::operator_acts
