#pragma once

// Mesh control: a small request for a node's own HTTP API (method, path, JSON body) wrapped in
// an envelope the node's owner signs, carried to the node as an opaque request of kind 1, and
// executed there against the node router as the owner once the owner's signature, the target,
// the freshness and the nonce check out. The responder also answers envelopes a node addresses
// to itself, in process.
//
// Ownership: the composition makes one responder state and one relay state per serve; the
// router slot is filled once the node router is built and never emptied.
// Threads: any; the replay cache takes its mutex for one insertion only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::edge {
class Edge;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::http {
class Router;
}

namespace fenra::server::compose {

inline constexpr std::uint32_t kMeshControlKind = 1;
inline constexpr std::size_t kReplayCacheCap = 4096;
inline constexpr std::int64_t kFreshnessWindowSecs = 300;

// The node router once it is built: set once, read without a lock afterwards.
class RouterSlot {
 public:
  // False (and nothing changes) when the slot already holds a router.
  bool set(std::shared_ptr<const http::Router> router);
  std::shared_ptr<const http::Router> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const http::Router> router_;  // guarded by mutex_; never emptied
};

struct MeshAnswer {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> payload;
};
struct MeshUnreachable {
  std::string text;
};
struct MeshFailed {
  std::string text;
};
using MeshSendOutcome = std::variant<MeshAnswer, MeshUnreachable, MeshFailed>;
using MeshSend = std::function<MeshSendOutcome(const std::string& target_key_id, std::uint32_t kind,
                                               std::vector<std::uint8_t> payload,
                                               std::uint64_t timeout_ms)>;

struct ControlResponderState {
  std::string node_key_id;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  std::shared_ptr<RouterSlot> router_slot = std::make_shared<RouterSlot>();
  // The clock freshness is judged by; the wall clock unless a test sets it.
  std::function<base::Instant()> now = [] { return base::Instant::now(); };

  // Records the key; false when it was already there (a replay).
  bool remember(const std::string& replay_key);

 private:
  std::mutex replay_mutex_;
  std::deque<std::string> replay_order_;           // guarded by replay_mutex_
  std::unordered_set<std::string> replay_keys_;    // guarded by replay_mutex_
};

struct ControlResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The whole check and, when it passes, the dispatch into the router; never throws.
ControlResponse respond_to_control_envelope(ControlResponderState& state,
                                            std::span<const std::uint8_t> payload);
bool is_relayable_control_op(std::string_view method, std::string_view path);

// The send over the process's current Edge (built after the router, so taken at each call).
MeshSend edge_mesh_send();
// Answers envelopes addressed to this node in process; every other target goes to `inner`.
MeshSend self_routing_mesh_send(std::shared_ptr<ControlResponderState> state, MeshSend inner);
// Registers the responder as the Edge's handler of kind-1 opaque requests.
void register_mesh_control_handler(const edge::Edge& edge,
                                   std::shared_ptr<ControlResponderState> state);

struct MeshRelayState {
  std::optional<MeshSend> mesh_send;
  std::uint64_t relay_timeout_ms = 30'000;
};

// The remote answer, or an error: a status with {"error": text}.
struct RelayOutcome {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> payload;
  bool error = false;
};
RelayOutcome send_control_envelope(const MeshRelayState& state, const records::LocalSigner& signer,
                                   const std::string& target_key_id, const std::string& method,
                                   const std::string& path, const base::json::Value& body);

}  // namespace fenra::server::compose
