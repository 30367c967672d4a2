#pragma once

// POST /v1/setup/claim-remote: the owner claims a device (this one, or another of the mesh)
// with the owner's own federation identity held on this node. The owner types the target's
// NodeCode and one-time PIN; this node signs an owner-binding with the owner's hybrid signer,
// posts it with the PIN to the target's POST /v1/setup/root and, once the target accepted,
// records the new device in this node's own directory. No password crosses to another device.
//
// On a node not yet claimed it needs no session (the loopback guard alone stands before it): it
// is how the owner claims the node in front of them, once POST /v1/self/identity made the
// owner's identity. Otherwise the owner's SYSTEM_ADMIN session.
//
// Blocking (seed loads, hybrid signing, HTTP to the target, directory writes); no lock of its
// own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "node/owner/agent_anchor.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::routes::setup {

// One HTTP exchange: the status, its reason phrase and the body.
struct HttpReply {
  long status = 0;
  std::string reason;
  std::string body;
};
// A POST of `json_body` as application/json when one is given, a GET otherwise; the reply, or
// the client's failure text.
using HttpExchange = std::function<std::variant<HttpReply, std::string>(
    const std::string& url, const std::optional<std::string>& json_body)>;
// The libcurl exchange the node uses.
HttpExchange curl_exchange();

// The infrastructure roles every claim's owner-binding delegates, in this order.
inline constexpr const char* kClaimBindingRoles[] = {"infra:hold_community_membership",
                                                     "infra:hold_family_membership",
                                                     "infra:network_presence", "infra:serve"};

struct ClaimRemoteState {
  // This node's key id, and the services over its directory.
  std::string node_key_id;
  engine::EngineServices services;
  std::shared_ptr<const node::sign_in::WaCertStore> store;
  // Where the configuration entry net.bootstrap_peers is written; null: never written.
  std::shared_ptr<const node::config_plane::ConfigPlane> plane;
  // The owner's seed folder and the alias used when it names no active one.
  std::filesystem::path keys_dir;
  std::string default_alias;
  // This node's own API on the loopback address, e.g. "http://127.0.0.1:4243".
  std::string loopback_base;
  // This node's own signed key record (JSON text), sent as the claimer's; null: none is sent.
  std::shared_ptr<const std::string> self_key_record;
  HttpExchange http;
  // Anchors this node's agent to its owner after a claim of another device; unset: nothing.
  std::function<boot::AnchorOutcome()> anchor_agent;
};

http::Response claim_remote(const ClaimRemoteState& state, const http::Request& request);

// The claim route behind the loopback guard.
http::Router claim_remote_router(ClaimRemoteState state);
http::Router claim_remote_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::setup
