#pragma once

// POST /v1/federation/peering: the owner introduces another node. The peer's wire is checked,
// its attester ledger is screened for withdraws arbitrage, its self-signed key is registered and
// this node's replication consent toward it is recorded (once: a live grant is not authored
// again). Nothing is written before the checks have passed.

#include <string>
#include <vector>

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::federation::peering {

// The declared conformance profile tokens (MCP, MCC, MCS) and whether they came from the
// configuration key node.conformance_profiles; an unreadable or malformed declaration declares
// nothing.
struct Conformance {
  std::vector<std::string> profiles;
  bool declared_by_config = false;
};

http::Router peering_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::federation::peering
