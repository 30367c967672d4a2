#pragma once

// POST /v1/federation/announce: the owner states, at a federation-wide audience, that they are
// responsible for this node. The owner-binding is re-signed at cohort scope "federation" with the
// owner's own seeds, net.announce_ownership is switched on for the next start, and the rows a
// peer's discovery walk needs are looked up here so that an incomplete announce shows at once.
//
// Loopback peers only; the owner's session alone. Blocking (seed loads, hybrid signing, directory
// reads and writes); no lock of its own: the stores serialize concurrent announces.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/config_plane/config_plane.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::setup {

// One link of the discovery walk as a peer would follow it.
struct AnnounceBundleRow {
  std::string role;
  std::string key_id;
  std::optional<std::string> attestation_id;
  std::optional<std::string> cohort_scope;
  std::optional<std::string> identity_type;
  bool federation_visible = false;
  std::string needed_for;
};

// Owner key, node key, owner-binding, then each agent's binding and key in ascending key-id
// order. A failed read counts as absent: the walk never fails.
std::vector<AnnounceBundleRow> discovery_walk(const fenra::federation::FederationDirectory& directory,
                                              const std::string& owner_key_id,
                                              const std::string& node_key_id);

struct AnnounceState {
  std::string node_key_id;
  std::shared_ptr<const node::sign_in::WaCertStore> store;
  // Its services carry the node's directory; the configuration value is written through it.
  std::shared_ptr<const node::config_plane::ConfigPlane> plane;
  // Where the owner's seeds and the active alias are kept.
  std::filesystem::path keys_dir;
  std::string default_alias;
};

http::Response announce_self(const AnnounceState& state, const http::Request& request);

// What the announce reads of the node's parts; none without a sign-in store, a node signer and
// an engine (the route is then not served).
std::optional<AnnounceState> announce_state_of(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::setup
