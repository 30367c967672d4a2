#pragma once

// The owner's federation administration routes served from here: replication consent toward an
// admitted peer and the adoption of an accord-scrubbed key record. Each handler makes its own
// owner checks on every request; the state is fixed when the router is built.

#include <memory>

#include "admin/gate.hpp"
#include "conformance/conformance.hpp"
#include "http/router.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::server::compose {
struct NodeRouterParts;
}
namespace fenra::server::config_plane {
class ConfigWake;
}

namespace fenra::server::operator_acts {

struct FederationAdminState {
  admin::AdminNode admin;
  // The engine's services with the node's own signer; null: consent answers that it has none.
  std::shared_ptr<const engine::EngineServices> services;
  // The node's configuration plane, for its conformance declaration.
  conformance::ConfigRead configuration;
  // Given once after a consent is recorded; null: nothing is woken.
  std::shared_ptr<config_plane::ConfigWake> replication_wake;
};

// POST /v1/federation/consent.
http::Response federation_consent(const http::Request& request, const FederationAdminState& state);
// POST /v1/federation/adopt-scrubbed.
http::Response adopt_scrubbed(const http::Request& request, const admin::AdminNode& node);

http::Router federation_admin_router(const compose::NodeRouterParts& parts);
// The same routes over a state of the caller's making (the tests' doubles).
http::Router federation_admin_router(FederationAdminState state);

}  // namespace fenra::server::operator_acts
