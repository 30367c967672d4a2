#pragma once

// The node's Edge and the long-running work over it: the Edge over the mesh transport, composed
// before the read API with the canonical prime and the swarm runtime over it; once the read API
// serves, the edge run loop, the replication runtime the edge routes replication frames to, the
// replication reconciler that converges that runtime to the node's consent peers, and the
// configuration reconcile loop. Each stoppable task has a stop signal of its own; the serve's
// teardown stops and awaits them one by one, in a fixed order, each within its budget.
//
// Ownership: the returned object owns the edge, the transport and the runtime; every task holds
// its own references, so a task left running past its budget outlives the object safely.
// Threads: composition, start and teardown run on the serve's thread; the tasks run on the serve
// runtime's blocking pool, except the edge run loop, which runs on a thread of its own (it must be
// abandonable without holding a pool thread forever).

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/self/self_publications.hpp"
#include "fenra/server/config.hpp"

namespace fenra::engine {
class EngineHandle;
class Runtime;
}  // namespace fenra::engine
namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring
namespace fenra::server::node::config_plane {
class ConfigWake;
class LiveConfig;
}  // namespace fenra::server::node::config_plane

namespace fenra::server::loops::swarm {
class SwarmRuntime;
}
namespace fenra::edge {
class Edge;
class ScopeLifecycle;
}

namespace fenra::server::compose {

struct ControlResponderState;

// How long a room's superseded epoch stays addressable on this node after the room moves on.
inline constexpr std::chrono::seconds kScopeConvergence{300};

// The dial set of the mesh transport: the canonical addresses then the configured peers; with
// two or more, sorted (IPv4 before IPv6, then by address, then by port) with each address once.
// Logs the resolved set with the number of canonical addresses and the total.
std::vector<config::SocketAddress> bootstrap_dial_set(
    const std::vector<config::SocketAddress>& canonical,
    const std::vector<config::SocketAddress>& configured);

struct BackgroundInputs {
  const engine::EngineHandle* engine = nullptr;
  engine::Runtime* runtime = nullptr;
  const config::ServerConfig* config = nullptr;
  std::string federation_key_id;
  // The keys the node acts as, the federation key first; each once.
  std::vector<std::string> node_key_ids;
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  std::shared_ptr<const keyring::PqcSigner> ml_dsa_65;  // null: the own route is not published
  // The configuration reconcile loop's wake signal, shared with the configuration write routes;
  // null: the loop makes its own.
  std::shared_ptr<node::config_plane::ConfigWake> config_wake;
  // Whether the node keeps a lens store; without one no swarm runtime is composed and no lens
  // relay handler is installed.
  bool lens_store = false;
  // Whether the Engine is the embedding host's: its host then built the Edge as well (and runs
  // that Edge's loop itself), and the serve takes it from the process's edge slot.
  bool engine_folded = false;
};

// Phase "edge_slices" over an Edge the boot already holds: `install_relay` runs when the node
// keeps a lens store, else the node is said to be a Reticulum relay only. A requested registry
// slice, then a requested node slice, throws NodeError: neither has an implementation.
void edge_slices(const config::ServerConfig& config, bool lens_store,
                 const std::function<void()>& install_relay);

class BackgroundLoops {
 public:
  // The boot's three stretches, called in this order on the serve's thread. None throws for a
  // loop's sake: what cannot start is logged and the node goes on without it.
  //
  // Phase "edge_runtime". Over a folded Engine, the host's Edge from the process's edge slot
  // (NodeError when the host built none); otherwise the mesh transport (a TCP server on the
  // listen address, a client per bootstrap address) and the Edge over it with the node's chunk
  // source and scope-native addressing armed (convergence kScopeConvergence), made the
  // process's current edge (NodeError when they cannot be composed), and the seal loop of its
  // scope address table started (stopped at the teardown).
  static std::unique_ptr<BackgroundLoops> compose_edge(const BackgroundInputs& inputs);
  // Phase "edge_slices" (see edge_slices above): the lens relay handler persists the opaque
  // trace batches relayed to this node into the Engine.
  void install_edge_slices();
  // The canonical boot prime over the Edge's mesh transport (none: it only says so), then the
  // allegiance carry from the canonicals; phase "holonomic": the content swarm runtime; and the
  // control envelopes relayed to this node answered by `control_responder` (null: not
  // registered).
  void prime_and_compose_swarm(const std::shared_ptr<ControlResponderState>& control_responder);
  // Once the read API serves: the edge run loop (when the Edge came up), the replication
  // reconciler and the configuration reconcile loop, in this order.
  void start_loops();
  ~BackgroundLoops();

  bool has_edge() const;
  const std::shared_ptr<const edge::Edge>& edge() const;
  // The Edge's Reticulum transport identity; none on an Edge without a mesh transport.
  std::optional<boot::ReticulumTransportKeys> reticulum_keys() const;
  // The mesh port this node listens on, when the edge runs.
  std::optional<std::uint16_t> mesh_port() const;
  const std::shared_ptr<node::config_plane::ConfigWake>& config_wake() const;
  const std::shared_ptr<node::config_plane::LiveConfig>& live_config() const;
  // The process's swarm runtime as this serve composed or reused it; null when none.
  const std::shared_ptr<loops::swarm::SwarmRuntime>& swarm_runtime() const;
  // The writer of the Edge's scope address table: set on an Edge this serve built (scope-native
  // addressing armed), null over a host's Edge built without it or when no Edge came up.
  std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle() const;

  using AwaitStep = std::function<void(const std::string&, const std::shared_future<void>&)>;
  // The replication reconciler's step alone: the stop sequence runs it before the self room
  // drive and the other loops, and the config reconciler and edge run loop last of all.
  void teardown_reconciler(const AwaitStep& await_step);
  // The steps still standing, in their order ("replication reconciler", "config reconciler",
  // "edge run loop"); a loop never started or already stopped has no step. Each step first sets
  // the loop's stop signal, then hands its name and completion to `await_step`, which bounds
  // the wait. Then the mesh transport of an Edge this serve built is shut down: its listening
  // port is free when this returns, whoever still holds the transport.
  void teardown(const AwaitStep& await_step);

  struct State;

 private:
  explicit BackgroundLoops(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fenra::server::compose
