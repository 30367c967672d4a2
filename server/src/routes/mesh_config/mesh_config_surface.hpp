#pragma once

// The owner's view of the signed mesh configuration over HTTP: GET /v1/mesh-config (registry,
// standing and the folded value of every key) and GET /v1/mesh-config/history (every row held,
// newest first). Both read the plane afresh at the caller's instant and change nothing.
//
// Every route first passes the owner gate: the node must resolve its own signing identity and
// have an owner, and the caller must be a full-access SYSTEM_ADMIN whose delegation (if any)
// allows the route's action. The gate compares no key with the owner binding.
//
// Threads: the handlers read the directory on the blocking pool; the state is immutable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/conformance/delegation_check.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::routes::mesh_config {

struct MeshConfigSurfaceState {
  std::shared_ptr<const node::config_plane::ConfigPlane> plane;
  // Where the owner binding is read; the plane's directory in a serving node.
  std::shared_ptr<const fenra::federation::FederationDirectory> owners;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
};

// Pass: the node's own signing key id. Otherwise the finished refusal.
using OwnerGate = std::variant<http::Response, std::string>;
OwnerGate mesh_config_owner_gate(const MeshConfigSurfaceState& state, const http::Request& request,
                                 node::conformance::DelegatedAction action);

http::Router mesh_config_router(const MeshConfigSurfaceState& state);
// What the surface reads of the node's parts; none without an engine or a node signer (the
// surface is then not served).
std::optional<MeshConfigSurfaceState> mesh_config_state_of(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::mesh_config
