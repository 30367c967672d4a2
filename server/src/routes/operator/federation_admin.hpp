#pragma once

// The federation administration handlers: the node's own key record (any caller), replication
// consent toward an admitted peer, the erasure of an agent's traces and the adoption of an
// accord-scrubbed key record (the owner's), and the mesh status. Each handler makes its own owner
// checks on every request; the state is fixed when the routes are built.

#include <cstdint>
#include <memory>
#include <string>

#include "routes/admin/gate.hpp"
#include "node/conformance/conformance.hpp"
#include "fenra/base/instant.hpp"
#include "routes/operator/mesh_status.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::store::trace {
class TraceRecords;
}
namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::config_plane {
class ConfigWake;
}

namespace fenra::server::routes::operator_acts {

struct FederationAdminState {
  routes::admin::AdminNode admin;
  // The engine's services with the node's own signer; null: consent answers that it has none.
  std::shared_ptr<const engine::EngineServices> services;
  // The node's configuration plane, for its conformance declaration.
  node::conformance::ConfigRead configuration;
  // Given once after a consent is recorded; null: nothing is woken.
  std::shared_ptr<node::config_plane::ConfigWake> replication_wake;
  // The node's own signed key record as JSON text, served byte for byte; null: not served.
  std::shared_ptr<const std::string> self_key_record;
  // The engine's trace records; null: erasure fails as unsupported.
  std::shared_ptr<store::trace::TraceRecords> trace_records;
};

// POST /v1/federation/erase-agent-traces.
http::Response erase_agent_traces(const http::Request& request, const FederationAdminState& state);

// The signed key record the node's directory holds for `key_id` in its wire form, taken once at
// boot; null (logged) when the node holds none or it cannot be read.
std::shared_ptr<const std::string> node_self_key_record(const engine::EngineHandle& engine,
                                                        const std::string& key_id);

// POST /v1/federation/consent.
http::Response federation_consent(const http::Request& request, const FederationAdminState& state);
// POST /v1/federation/adopt-scrubbed.
http::Response adopt_scrubbed(const http::Request& request, const routes::admin::AdminNode& node);

// What the handlers read of the node's parts, fixed when the routes are built; the routes are
// registered with the federation group's (routes/federation/routes.hpp).
FederationAdminState federation_admin_state_of(const node::NodeRouterParts& parts);

// GET /v1/mesh/status over the engine's store, answered from the cache; no route without an
// engine.
http::Router mesh_status_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::operator_acts
