#pragma once

// The node router: the route groups merged in their fixed order under the request-log layer.
// Another group joins by merging its sub-router at its place in build_node_router.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/health.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge {
class ScopeLifecycle;
}
namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::auth {
class WaCertStore;
}
namespace fenra::server::config {
struct ServerConfig;
}
namespace fenra::server::config_plane {
class ConfigWake;
}
namespace fenra::server::ownership {
class ClaimPinHolder;
}

namespace fenra::server::traces {
struct IngestShared;
}
namespace fenra::server::chat {
struct ChatMlsState;
}
namespace fenra::server::config_plane {
class ConfigWake;
}

namespace fenra::server::compose {

struct MeshRelayState;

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
  std::shared_ptr<const auth::WaCertStore> cert_store;
  // The host's routers (a Python host's proxy routes), merged after every built-in group.
  std::vector<http::Router> host_routers;
  // The HTTP ingest's refusal ledger and mesh view, created once by the composition; null: the
  // trace routes make their own.
  std::shared_ptr<const traces::IngestShared> ingest;
  // The one-time claim PIN of this run (empty when the node already has its owner) and its
  // file; null: the setup routes are not served.
  std::shared_ptr<ownership::ClaimPinHolder> claim_pin;
  std::filesystem::path claim_pin_file;
  // The configuration wake the reconcile loop waits on; the configuration writes give it. Null:
  // nothing is woken.
  std::shared_ptr<config_plane::ConfigWake> config_wake;
  // The node's own signed key record as JSON text, taken at boot; null: not served.
  std::shared_ptr<const std::string> self_key_record;
  // The body of GET /v1/federation/node-code, built once at start; null: not served.
  std::shared_ptr<const std::string> node_code_document;
  // The mesh send the relay routes carry control envelopes through; null: none wired.
  std::shared_ptr<const MeshRelayState> mesh_relay;
  // The node's keyed chat rooms, shared with the boot's re-addressing of the persisted rooms;
  // null: the chat routes keep their own.
  std::shared_ptr<chat::ChatMlsState> chat_mls;
  // The edge's scope lifecycle when scope-native addressing is armed; null: rooms get no scoped
  // addresses.
  std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle;
};

// What GET /v1/health reports of the node's own state; unset: nothing.
using NodeStateProbe = std::function<std::optional<health::NodeStateReading>()>;
// GET /v1/identity, /health, /v1/health.
http::Router identity_health_router(std::shared_ptr<const std::string> identity_text,
                                    NodeStateProbe node_state = {});
// The node state of this node's directory, read at most once per `every`; a failed read reads
// as none.
NodeStateProbe node_state_probe(std::shared_ptr<const federation::FederationDirectory> directory,
                                std::string node_key_id, std::chrono::seconds every);
// GET /v1/vocabulary.
http::Router vocabulary_router();
// POST /v1/auth/login, the one route of the session group served so far.
http::Router session_router(std::shared_ptr<const auth::WaCertStore> store);
// Logs every answer with status 400 to 599 with its method, URI (path and query), status and
// error body (invalid UTF-8 replaced in the log only); a body over 65,536 bytes is logged as
// unreadable and the client gets the status with an empty body. Other answers pass untouched.
inline constexpr std::size_t kErrorBodyLimit = 65'536;
http::Layer log_error_responses();

http::Router build_node_router(const NodeRouterParts& parts);

// What answers on `port`, and the start error text built from the probe's verdict.
std::string probe_port_failure(std::uint16_t port, const std::string& own_key_id);
// The verdict word and holder text for a /health body (or none when nothing answered).
struct ProbeVerdict {
  std::string word;
  std::string holder;
  std::string advice;
};
ProbeVerdict judge_probe(const std::optional<std::string>& body, const std::string& own_instance_id,
                         const std::string& own_key_id);

}  // namespace fenra::server::compose
