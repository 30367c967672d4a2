#pragma once

// The owner's configuration rows over HTTP: GET/POST /v1/config and GET/PUT/DELETE
// /v1/config/{key}, over the `config:{key}:v1` rows of the configuration plane. Every route
// refuses on a node without an owner before it looks at a bearer, then admits only the owner's
// full-access session; the writes also pass the `config_write` delegation check, append the
// key's next row and give the configuration wake so the reconcile loop re-resolves at once.
// A refusal writes nothing and wakes nothing.
//
// Threads: the handlers scan and sign on the blocking pool; they share only the state, whose
// members are immutable or guarded by their own locks.

#include <memory>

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
class ConfigWake;
}  // namespace fenra::server::node::config_plane

namespace fenra::server::routes::mesh_config {

struct ConfigApiState {
  // The node's configuration plane (its rows, its node signer).
  std::shared_ptr<const node::config_plane::ConfigPlane> plane;
  // Where the node's owner binding is read; the plane's directory in a serving node.
  std::shared_ptr<const fenra::federation::FederationDirectory> owners;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  // Given after every successful write; null when the node runs no reconcile loop.
  std::shared_ptr<node::config_plane::ConfigWake> wake;
};

http::Router config_api_router(const ConfigApiState& state);
// Null engine or signer: no routes.
http::Router config_api_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::mesh_config
