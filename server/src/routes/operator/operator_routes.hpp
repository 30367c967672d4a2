#pragma once

// The operator acts under /v1/admin/ that read the node's own standing and record the reader's
// decisions: GET /v1/admin/self and POST /v1/admin/reader/{honour,decline}. They sit beside the
// graded acts of the administration group and pass the same admin gate; each resolves its
// caller, owner and delegation afresh per request and keeps nothing.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::routes::admin {
struct AdminNode;
}

namespace fenra::server::routes::operator_acts {

enum class ReaderChoice { kHonour, kDecline };

// GET /v1/admin/self: the node's standing on each self-directed axis and the owner's serve
// delegations it could act under now; 503 (same body) when an axis could not be read.
http::Response serve_self_view(const http::Request& request, const routes::admin::AdminNode& node);

// POST /v1/admin/reader/honour and /v1/admin/reader/decline.
http::Response decide_reader(const http::Request& request, const routes::admin::AdminNode& node,
                             ReaderChoice choice);

// The same routes over a node of the caller's making (the tests' doubles).
http::Router operator_router(routes::admin::AdminNode node);

}  // namespace fenra::server::routes::operator_acts
