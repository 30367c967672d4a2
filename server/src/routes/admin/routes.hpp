#pragma once

// The administration route group: preview and the graded acts under /v1/admin/.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::admin {

struct AdminNode;
struct WriteGateNode;
struct QuarantineNode;
struct DeadmitNode;

// What the gates read, taken from the node's parts.
AdminNode admin_node_of(const node::NodeRouterParts& parts);

http::Router admin_router(const node::NodeRouterParts& parts);
// The same routes over a node of the caller's making (the tests' doubles).
http::Router admin_router(AdminNode node, const WriteGateNode& write_gate,
                          const QuarantineNode& quarantine, const DeadmitNode& deadmit);

}  // namespace fenra::server::routes::admin
