#pragma once
// The health route group: GET /health (liveness), GET /v1/health (with the node's own state
// when its directory is at hand) and GET /v1/identity.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fenra/server/http/router.hpp"
#include "routes/health/health.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::health {

http::Router health_router(const node::NodeRouterParts& parts);

// What GET /v1/health reports of the node's own state; unset: nothing.
using NodeStateProbe = std::function<std::optional<NodeStateReading>()>;
// GET /v1/identity, /health, /v1/health.
http::Router identity_health_router(std::shared_ptr<const std::string> identity_text,
                                    NodeStateProbe node_state = {});
// The node state of this node's directory, read at most once per `every`; a failed read reads
// as none.
NodeStateProbe node_state_probe(std::shared_ptr<const fenra::federation::FederationDirectory> directory,
                                std::string node_key_id, std::chrono::seconds every);

}  // namespace fenra::server::routes::health
