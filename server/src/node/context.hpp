#pragma once

// What the route groups are built from: the node context every handler may hold for the run,
// and the parts of the run the composition hands the groups beside it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenra/server/http/router.hpp"

namespace fenra::edge {
class ScopeLifecycle;
}
namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::config {
struct ServerConfig;
}
namespace fenra::server::node::config_plane {
class ConfigWake;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::setup {
class ClaimPinHolder;
}
namespace fenra::server::routes::traces {
struct IngestShared;
}
namespace fenra::server::routes::chat {
struct ChatMlsState;
}
namespace fenra::server::compose {
struct MeshRelayState;
}

namespace fenra::server::node {

struct FederationSigner;

// What a route group's handlers may hold for the run: all of it outlives the router (the serve
// procedure drains the read API before it lets the engine, signer or configuration go).
struct NodeContext {
  const engine::EngineHandle* engine = nullptr;
  const FederationSigner* signer = nullptr;
  const config::ServerConfig* config = nullptr;
};

struct NodeRouterParts {
  NodeContext node;
  // The identity document held for the run; every answer copies it.
  std::shared_ptr<const std::string> identity_text;
  bool diagnostics = false;
  std::filesystem::path log_dir;
  // The sign-in store over the node's engine; null: the sign-in routes are not served.
  std::shared_ptr<const node::sign_in::WaCertStore> cert_store;
  // The host's routers (a Python host's proxy routes), merged after every built-in group.
  std::vector<http::Router> host_routers;
  // The HTTP ingest's refusal ledger and mesh view, created once by the composition; null: the
  // trace routes make their own.
  std::shared_ptr<const routes::traces::IngestShared> ingest;
  // The one-time claim PIN of this run (empty when the node already has its owner) and its
  // file; null: the setup routes are not served.
  std::shared_ptr<routes::setup::ClaimPinHolder> claim_pin;
  std::filesystem::path claim_pin_file;
  // The configuration wake the reconcile loop waits on; the configuration writes give it. Null:
  // nothing is woken.
  std::shared_ptr<node::config_plane::ConfigWake> config_wake;
  // The node's own signed key record as JSON text, taken at boot; null: not served.
  std::shared_ptr<const std::string> self_key_record;
  // The body of GET /v1/federation/node-code, built once at start; null: not served.
  std::shared_ptr<const std::string> node_code_document;
  // The mesh send the relay routes carry control envelopes through; null: none wired.
  std::shared_ptr<const compose::MeshRelayState> mesh_relay;
  // The node's keyed chat rooms, shared with the boot's re-addressing of the persisted rooms;
  // null: the chat routes keep their own.
  std::shared_ptr<routes::chat::ChatMlsState> chat_mls;
  // The edge's scope lifecycle when scope-native addressing is armed; null: rooms get no scoped
  // addresses.
  std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle;
};

}  // namespace fenra::server::node
