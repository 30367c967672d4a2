#pragma once

// The read routes of the federation peers surface, open to any caller that reaches the listener:
//   GET /v1/federation/peers            every admitted peer (the directory's keys of the listed
//                                       identity types but this node's own), then every peer
//                                       heard announcing but never admitted, with sidebands
//   GET /v1/federation/peers/{key_id}   one admitted peer's row
//   GET /v1/federation/allegiance       this node's allegiance facts, which other nodes carry
// Refusals are {"error": message}. Nothing is written; every request recomputes its answer.
// The same router carries the owner's sideband writes and the short authentication string
// (sideband_writes.hpp).
//
// Each handler blocks on the directory and the configuration plane, so each runs on the
// blocking pool; per-request state only, no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}
namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::federation::peers {

// What the handlers read, alive for the run.
struct PeersState {
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  // The node's configuration plane: the sidebands, and through its services the node's own
  // signer (the identity guard) and clock.
  std::shared_ptr<const node::config_plane::ConfigPlane> plane;
  // The sign-in store the sideband writes resolve their bearer against; null: no session
  // resolves, so every write is refused as unauthenticated.
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  // The public key of the node's Ed25519 signer, read per request (it may throw with the
  // signer's text); null: the node has no signer to read.
  std::function<std::vector<std::uint8_t>()> local_public_key;
};

// At most this many key records and rows in one allegiance answer.
inline constexpr std::size_t kAllegianceKeyRecordCap = 8;
inline constexpr std::size_t kAllegianceRowCap = 32;

http::Response list_peers(const PeersState& state);
http::Response get_peer(const PeersState& state, std::string_view key_id);
http::Response get_allegiance(const PeersState& state);

http::Router federation_peers_router(std::shared_ptr<const PeersState> state);
// Over the node's engine and signer; empty when the node runs without either.
http::Router federation_peers_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::federation::peers
