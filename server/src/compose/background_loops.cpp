// The edge, its replication and the reconcile loops of a serving node.

#include "compose/background_loops.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "node/replication/replication_kick.hpp"
#include "bravindle/std/interface_config.hpp"
#include "compose/canonical_boot_prime.hpp"
#include "node/compose_status.hpp"
#include "compose/mesh_control.hpp"
#include "compose/scope_seal_loop.hpp"
#include "compose/swarm_compose.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/reconcile.hpp"
#include "node/config_plane/replication_relief.hpp"
#include "loops/delivery/allegiance_carry.hpp"
#include "loops/delivery/canonical_prime.hpp"
#include "node/consent/consent_stance.hpp"
#include "loops/delivery/controller.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/assembly/edge_assembly.hpp"
#include "fenra/edge/assembly/mesh_config.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/replication/edge_join.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/consent_sweep.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/lens/relay.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/watch.hpp"
#include "node/node_state/compose_view.hpp"
#include "loops/reconcile/consent_peer_set.hpp"
#include "node/replication/receive_axis.hpp"
#include "loops/reconcile/reconcile_loop.hpp"
#include "loops/reconcile/reconcile_tick.hpp"
#include "loops/reconcile/self_rewrap.hpp"
#include "loops/swarm/node_puller.hpp"
#include "loops/swarm/swarm_runtime.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::compose {

namespace {

namespace log = base::log;
namespace repl = edge::replication;
constexpr std::string_view kTarget = "fenra_server::compose";
constexpr std::uint64_t kDefaultReconcileSecs = 30;
constexpr std::size_t kKickChannelCapacity = 64;

edge::assembly::SocketAddressText address_text(const config::SocketAddress& address) {
  return {address.ip, address.port, address.v6};
}

// The process's one kick channel: the kick cell is set once per process, while a process may
// serve more than once (serve_with_python_adapter after shutdown_node), so each serve forwards
// from the same channel to its own runtime.
std::shared_ptr<node::replication::RoundCommandChannel> kick_channel() {
  static const std::shared_ptr<node::replication::RoundCommandChannel> channel = [] {
    auto made = std::make_shared<node::replication::RoundCommandChannel>(kKickChannelCapacity);
    auto held = std::make_shared<node::replication::HeldReplicationRuntime>();
    held->commands = made;
    node::replication::install_held_replication_runtime(std::move(held));
    return made;
  }();
  return channel;
}

// Binds each peer whose own signed reticulum route the directory holds (a row the directory
// admitted under the peer's signatures) to that route's destination. Returns how many were
// bound; a peer whose routes cannot be read is left as it was.
std::size_t bind_peer_routes(const federation::FederationDirectory& directory,
                             edge::transport::MeshTransport& mesh,
                             const std::set<std::string>& peers) {
  std::size_t bound = 0;
  for (const std::string& peer : peers) {
    std::vector<records::SignedTransportDestination> rows;
    try {
      rows = directory.list_signed_transport_destinations_for(peer);
    } catch (const std::exception& e) {
      log::debug(kTarget, "mesh route of a peer unreadable", {{"peer", peer}, {"error", e.what()}});
      continue;
    }
    for (const records::SignedTransportDestination& signed_row : rows) {
      const records::TransportDestination& row = signed_row.transport_destination;
      if (row.transport_kind != "reticulum" || row.retired_at ||
          signed_row.attesting_key_id != peer)
        continue;
      std::vector<std::uint8_t> bytes;
      try {
        bytes = base::hex_decode(row.destination);
      } catch (const std::exception&) {
        continue;
      }
      if (bytes.size() != 16) continue;
      edge::transport::PeerBinding binding;
      std::copy(bytes.begin(), bytes.end(), binding.destination.begin());
      binding.tier = edge::transport::BindingTier::Rooted;
      mesh.bind_peer(peer, binding);
      ++bound;
      break;
    }
  }
  return bound;
}

std::shared_future<void> on_thread(std::function<void()> body, const char* what) {
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = promise->get_future().share();
  std::thread([promise, body = std::move(body), what] {
    try {
      body();
    } catch (const std::exception& e) {
      log::error(kTarget, std::string(what) + " ended with error", {{"error", e.what()}});
    }
    promise->set_value();
  }).detach();
  return done;
}

}  // namespace

void edge_slices(const config::ServerConfig& config, bool lens_store,
                 const std::function<void()>& install_relay) {
  if (lens_store) {
    install_relay();
  } else {
    log::warn(kTarget,
              "disk below the lens-store minimum \u2014 running as a Reticulum relay node only (no "
              "local corpus / read API); free up disk to the baked minimum",
              {{"min_gib", config.lens_store_min_gib}});
  }
  if (config.registry_slice) {
    throw NodeError(
        "not yet implemented: registry slice (Server 0.6) \u2014 pin fenra-registry-core "
        "(FenraRegistry#76) + attach to the shared Edge");
  }
  if (config.node_slice) {
    throw NodeError(
        "not yet implemented: node slice (Server 1.0) \u2014 pin fenra-node-core "
        "(DovevErerCore#38) + install(&edge)");
  }
}

std::vector<config::SocketAddress> bootstrap_dial_set(
    const std::vector<config::SocketAddress>& canonical,
    const std::vector<config::SocketAddress>& configured) {
  std::vector<config::SocketAddress> set = canonical;
  set.insert(set.end(), configured.begin(), configured.end());
  if (set.size() >= 2) {
    const auto key = [](const config::SocketAddress& a) {
      // Numeric address order: the bytes inet_pton gives, never the text.
      std::array<std::uint8_t, 16> bytes{};
      (void)::inet_pton(a.v6 ? AF_INET6 : AF_INET, a.ip.c_str(), bytes.data());
      return std::tuple(a.v6, bytes, a.port);
    };
    std::sort(set.begin(), set.end(),
              [&](const auto& l, const auto& r) { return key(l) < key(r); });
    set.erase(std::unique(set.begin(), set.end(),
                          [&](const auto& l, const auto& r) { return key(l) == key(r); }),
              set.end());
  }
  log::info(kTarget,
            "bootstrap dial set resolved (baked canonical envelope hints + net.bootstrap_peers "
            "override)",
            {{"canonical_hints", static_cast<std::uint64_t>(canonical.size())},
             {"total", static_cast<std::uint64_t>(set.size())}});
  return set;
}

struct BackgroundLoops::State {
  // What the boot handed over; its pointers outlive the serve's loops.
  BackgroundInputs inputs;
  // The edge and what it runs over; the tasks hold these too.
  std::shared_ptr<edge::transport::MeshTransport> mesh;
  std::shared_ptr<const edge::Edge> edge;
  // The host's Edge, folded: its host runs its loop and owns its life; this serve only adds
  // its replication runtime and handlers to it.
  bool host_edge = false;
  std::shared_ptr<repl::ReplicationRuntime> replication;
  std::shared_ptr<node::config_plane::ConfigWake> config_wake =
      std::make_shared<node::config_plane::ConfigWake>();
  std::shared_ptr<node::config_plane::LiveConfig> live;
  std::shared_ptr<loops::swarm::SwarmRuntime> swarm;  // outlives the serve: the process slot holds it
  std::unique_ptr<loops::swarm::NodePuller> puller;   // fed by the replication runtime's pull sink
  // Which admitted rows reference which blobs and which of them are withdrawn: fed every row
  // replication admits, read by the chunk source (a revoked blob is refused) and the converger
  // (revoked content is hard-deleted). The process's one register, as the runtime is.
  std::shared_ptr<edge::blob_swarm::RevocationRegister> revocations = process_revocation_register();

  struct Task {
    std::string step;
    std::function<void()> stop;
    std::shared_future<void> done;
  };
  std::optional<Task> edge_run;
  std::optional<Task> reconciler;
  std::optional<Task> config_reconcile;
  // Armed edges only: seals the superseded epochs of the edge's scope address table.
  std::unique_ptr<ScopeSealLoop> scope_seal;
};

BackgroundLoops::BackgroundLoops(std::shared_ptr<State> state) : state_(std::move(state)) {}
BackgroundLoops::~BackgroundLoops() = default;

bool BackgroundLoops::has_edge() const { return state_->edge != nullptr; }
const std::shared_ptr<const edge::Edge>& BackgroundLoops::edge() const { return state_->edge; }
std::optional<boot::ReticulumTransportKeys> BackgroundLoops::reticulum_keys() const {
  if (!state_->mesh) return std::nullopt;
  boot::ReticulumTransportKeys keys;
  keys.destination = state_->mesh->destination();
  keys.public_keys = state_->mesh->transport_public_keys();
  return keys;
}
std::optional<std::uint16_t> BackgroundLoops::mesh_port() const {
  if (!state_->mesh) return std::nullopt;
  return state_->mesh->tcp_server_port(0);
}
const std::shared_ptr<node::config_plane::ConfigWake>& BackgroundLoops::config_wake() const {
  return state_->config_wake;
}
const std::shared_ptr<node::config_plane::LiveConfig>& BackgroundLoops::live_config() const {
  return state_->live;
}
const std::shared_ptr<loops::swarm::SwarmRuntime>& BackgroundLoops::swarm_runtime() const {
  return state_->swarm;
}
std::shared_ptr<edge::ScopeLifecycle> BackgroundLoops::scope_lifecycle() const {
  if (!state_->edge) return nullptr;
  return state_->edge->scope_lifecycle();
}

std::unique_ptr<BackgroundLoops> BackgroundLoops::compose_edge(const BackgroundInputs& in) {
  auto state = std::make_shared<State>();
  state->inputs = in;
  if (in.config_wake) state->config_wake = in.config_wake;
  const engine::EngineHandle& engine = *in.engine;
  const engine::EngineParts& parts = engine.parts();
  const std::shared_ptr<const federation::FederationDirectory> directory = parts.services.directory;

  // Over the host's Engine the host built the Edge too; this serve never builds a second one.
  if (in.engine_folded) {
    state->edge = edge::live_current_edge();
    if (!state->edge) {
      throw NodeError(
          "FenraServer#221 fold: embedded Engine present but current_edge() is None \u2014 "
          "init_edge_runtime must run before serve_with_python_adapter");
    }
    state->host_edge = true;
    state->mesh = loops::delivery::mesh_of(*state->edge);
    log::info(kTarget, "serving over the embedding host's Edge (folded Engine)",
              {{"reticulum", state->mesh != nullptr}});
    return std::unique_ptr<BackgroundLoops>(new BackgroundLoops(std::move(state)));
  }

  // The Edge over the mesh transport: a TCP server on the node's listen address, a TCP client
  // per bootstrap address.
  edge::assembly::InitOptions options;
  options.identity_path = (in.config->data_dir / "mesh").string();
  options.agent_mode = "server";
  try {
    edge::assembly::Addresses addresses;
    addresses.listen = address_text(in.config->listen_addr);
    for (const auto& peer : in.config->bootstrap_peers)
      addresses.dials.push_back(address_text(peer));
    edge::transport::MeshTransportConfig mesh_config =
        edge::assembly::mesh_transport_config(options, addresses, in.federation_key_id);
    // Every announce carries the attestation the node's federation key signs; peers bind this
    // node from it and root it through their directories, as this node roots them through its.
    mesh_config.federation_signer = std::make_shared<const edge::transport::AnnounceSigner>(
        edge::transport::announce_signer_of({in.federation_key_id, in.ed25519, in.ml_dsa_65}));
    mesh_config.rooting_directory = edge::transport::rooting_directory_over(directory);
    // The route the boot publishes once is re-published on every periodic announce.
    if (in.ml_dsa_65) {
      mesh_config.route_signer = std::make_shared<const edge::transport::FederationSigner>(
          edge::transport::FederationSigner{in.federation_key_id, in.ed25519, in.ml_dsa_65});
      mesh_config.route_directory = edge::transport::directory_view(directory);
    }
    // The operator's blackhole rules in the node's directory bar sends to the destinations
    // they name; the edge's pruner expires them through the transport.
    mesh_config.blackhole_store = edge::transport::blackhole_store_over(directory);
    state->mesh = std::make_shared<edge::transport::MeshTransport>(std::move(mesh_config));
  } catch (const std::exception& e) {
    throw NodeError::context("build reticulum transport", e);
  }
  try {
    edge::assembly::EarlyChecks checks;
    checks.agent_mode = edge::AgentMode::Server;
    edge::assembly::AgentPresets presets;
    edge::assembly::EdgeParts edge_parts;
    edge_parts.config = edge::assembly::edge_config_for(checks, options, presets);
    edge_parts.directory = directory;
    edge_parts.queue = edge::assembly::outbound_queue_of({parts.backend});
    edge_parts.author_signer = parts.local_signer;
    edge_parts.transports.push_back(state->mesh);
    edge_parts.federation_key_id = in.federation_key_id;
    edge_parts.blob_chunk_source = loops::swarm::node_chunk_source(engine, state->revocations);
    log::info(kTarget,
              "blob chunk source wired \u2014 this node SERVES the bytes it holds to a peer's "
              "BlobChunkFetch through persist's gated peer-serve door, answers the blob's SCOPE "
              "from its referencing row (edge's own BlobMeaning, so pull and serve agree) and "
              "refuses a blob whose references were all withdrawn (FenraEdge#55 / #499 / #606). "
              "Without this line in a boot log every blob-backed body this node authors is "
              "held, announced, routed to, and never served");
    // Rooms' community blobs travel between their member nodes over addresses of the room's
    // own: the mesh transport takes the edge's scope address table, and a superseded epoch's
    // addresses stay for the convergence window after the room moves on.
    edge_parts.scope_native_convergence = kScopeConvergence;
    state->edge =
        std::make_shared<const edge::Edge>(edge::assembly::build_edge(std::move(edge_parts)));
    // The process's current edge: what a host's in-process functions (federation delivery
    // among them) act on while this node serves.
    edge::install_current_edge(state->edge);
  } catch (const std::exception& e) {
    throw NodeError::context("build shared Edge", e);
  }
  log::info(kTarget,
            "scope-native addressing ARMED \u2014 scoped flows are one-hop and their destinations "
            "are never announced (VR 5.4.6)",
            {{"convergence_secs", static_cast<std::uint64_t>(kScopeConvergence.count())}});
  if (const std::shared_ptr<edge::ScopeLifecycle>& lifecycle = state->edge->scope_lifecycle())
    state->scope_seal = std::make_unique<ScopeSealLoop>(lifecycle);

  return std::unique_ptr<BackgroundLoops>(new BackgroundLoops(std::move(state)));
}

void BackgroundLoops::install_edge_slices() {
  const State& state = *state_;
  const BackgroundInputs& in = state.inputs;
  edge_slices(*in.config, in.lens_store, [&] {
    if (!state.edge) return;
    // The handler's task keeps a share of the engine of its own; it ends once the Edge drops
    // the subscription.
    (void)lens::attach_trace_batch_handler(
        std::make_shared<const engine::EngineHandle>(in.engine->share()), *state.edge);
    log::info(kTarget,
              "lens relay handler installed on the Edge (opaque trace batches persist "
              "into the Engine)");
  });
}

void BackgroundLoops::prime_and_compose_swarm(
    const std::shared_ptr<ControlResponderState>& control_responder) {
  State& state = *state_;
  const BackgroundInputs& in = state.inputs;
  // The canonical servers whose key record and live mesh binding this directory holds are rooted
  // before any announce is heard, then their allegiance is carried here; both log their trouble
  // and never stop the node.
  std::optional<loops::delivery::PrimeTransport> transport;
  if (state.mesh) transport = loops::delivery::prime_transport_of(*state.mesh);
  (void)canonical_boot_prime(in.engine->parts().services,
                             node::consent::self_key_ids(in.federation_key_id),
                             transport ? &*transport : nullptr);
  loops::delivery::carry_allegiance(node::config_plane::config_plane_of(*in.engine, in.ed25519));

  // The content swarm runtime, over this Edge's mesh transport (one per process).
  node::compose_watchdog("holonomic");
  state.swarm = compose_swarm_runtime(
      node_swarm_composition(state.edge, in.federation_key_id, in.lens_store, state.revocations));

  // Control envelopes relayed to this node are answered against the node router.
  if (state.edge && control_responder) {
    register_mesh_control_handler(*state.edge, control_responder);
  }
}

void BackgroundLoops::start_loops() {
  const std::shared_ptr<State>& state = state_;
  const BackgroundInputs& in = state->inputs;
  const engine::EngineHandle& engine = *in.engine;
  const engine::EngineParts& parts = engine.parts();
  const std::shared_ptr<const federation::FederationDirectory> directory = parts.services.directory;
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(engine, in.ed25519);

  // 1. The edge run loop, and with it the replication runtime the edge routes frames to.
  node::compose_watchdog("edge_run");
  if (state->edge) {
    try {
      repl::ReplicationRuntimeConfig rc;
      rc.directory = directory;
      rc.transport = state->mesh;
      rc.local_key_id = in.federation_key_id;
      // A replicated acceptance of a proposal this node made seats the member here.
      if (parts.local_signer) rc.local_identities.emplace({parts.local_signer});
      // The relief the node's trust roots grant replication (cadence, page size).
      rc.mesh_config_rules = node::config_plane::replication_relief_rules();
      rc.metrics = node::node_state::process_replication_metrics();  // read by GET /v1/node/state
      rc.edge_metrics = state->edge->metrics_handle();  // withholds, removal deliveries
      // Sealed content: the rows replication admits are offered to the blob puller.
      try {
        state->puller = loops::swarm::NodePuller::start(engine, *state->edge);
        rc.pull_sink = state->puller->sink();
        rc.key_register = state->puller->key_register();
      } catch (const std::exception& e) {
        log::error(kTarget, "blob puller could not start \u2014 replicated bodies are not fetched",
                   {{"error", e.what()}});
      }
      // Replicated key-grant sets are admitted through the engine, so the wraps addressed to
      // this node's occurrences become grants and the bodies they seal open here.
      try {
        rc.engine = loops::swarm::node_engine_view(engine);
      } catch (const std::exception& e) {
        log::error(kTarget,
                   "no engine view for replication \u2014 replicated key grants are not projected",
                   {{"error", e.what()}});
      }
      // The key-grant sets this node owes go out at start, on a wake and on a backstop tick;
      // an engine without blob storage seals nothing and runs no emitter.
      rc.key_grant_emission = repl::engine_key_grant_emission(engine);
      // Every admitted row also goes to the revocation register: a withdrawal is applied, a
      // row that references blobs is indexed. A blob it revokes is evicted through the engine:
      // this node's claims for it retracted first, then its bytes deleted.
      rc.pull_sink = [revocations = state->revocations, directory,
                      evictor = loops::swarm::node_blob_evictor(engine),
                      pull = std::move(rc.pull_sink)](const records::Attestation& row) {
        if (pull) pull(row);
        if (!directory) return;
        try {
          (void)edge::blob_swarm::admit_row_to_register(*directory, *revocations, evictor.get(),
                                                        row);
        } catch (const std::exception& e) {
          log::warn(kTarget, "an admitted row could not be handed to the revocation register",
                    {{"attestation_id", row.attestation_id}, {"error", e.what()}});
        }
      };
      state->replication = repl::ReplicationRuntime::start(std::move(rc));
      state->edge->install_replication_registry(*repl::edge_join(state->replication));
    } catch (const std::exception& e) {
      log::error(kTarget, "replication runtime could not start", {{"error", e.what()}});
      state->replication.reset();
    }
    // The owner's own rows are asked for once per boot, over the runtime just composed.
    loops::reconcile::hold_composed_replication_runtime(state->replication);
    loops::reconcile::spawn_receive_axis_pull(in.runtime, in.federation_key_id, directory);
    auto shutdown = std::make_shared<edge::ShutdownSender>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    state->edge_run = State::Task{
        "edge run loop",
        [shutdown, stop] {
          stop->store(true);
          shutdown->send();
        },
        on_thread(
            [edge = state->edge, replication = state->replication, signal = shutdown->subscribe(),
             stop, runtime = in.runtime, host_edge = state->host_edge] {
              // Kicks reach this serve's runtime while the loop runs.
              std::jthread forward;
              if (replication) {
                forward = std::jthread([replication, stop](std::stop_token token) {
                  const auto channel = kick_channel();
                  while (!token.stop_requested() && !stop->load()) {
                    if (auto command = channel->try_receive()) {
                      replication->kick(command->peer);
                    } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                  }
                });
              }
              if (host_edge) {
                // The host runs its Edge's loop; a second loop would listen on its transports
                // twice. This serve's share (the kicks, its replication runtime) lasts until
                // its stop.
                while (!signal.wait_for(std::chrono::seconds(1))) {
                }
              } else {
                edge::run_edge(*edge, signal, *runtime);
              }
              if (forward.joinable()) {
                forward.request_stop();
                forward.join();
              }
              if (replication) replication->stop();
            },
            "edge run loop")};
    const std::uint64_t mesh_port = state->mesh ? state->mesh->tcp_server_port(0).value_or(0) : 0;
    log::info(kTarget, "edge run loop started",
              {{"mesh_port", mesh_port},
               {"dials", static_cast<std::uint64_t>(in.config->bootstrap_peers.size())}});
  } else {
    // No edge, so no replication runtime this boot: the pull says the owner's rows wait.
    loops::reconcile::hold_composed_replication_runtime(nullptr);
    loops::reconcile::spawn_receive_axis_pull(in.runtime, in.federation_key_id, directory);
  }

  // 2. The replication reconciler: the runtime follows the node's consent peers.
  node::compose_watchdog("replication_loop");
  {
    auto stop = std::make_shared<WatchSender>();
    auto reconcile_secs = [plane]() -> std::uint64_t {
      try {
        const auto entry = node::config_plane::read_config_value(plane, "replication.reconcile_secs");
        if (entry) {
          const base::json::Value v = entry->value.to_json();
          if (v.is_number()) {
            if (auto secs = config::parse_u64_setting(v.as_number().text); secs && *secs > 0)
              return *secs;
          }
        }
      } catch (const std::exception&) {
      }
      return kDefaultReconcileSecs;
    };
    auto pass = [directory, replication = state->replication, mesh = state->mesh,
                 keys = in.node_key_ids, services = parts.services,
                 storage = loops::reconcile::rewrap_blob_storage(engine)](const std::string&) {
      loops::reconcile::ConsentPeerInputs inputs;
      inputs.directory = directory.get();
      inputs.node_key_ids = keys;
      inputs.set_peers = [&](const loops::reconcile::PeerEntries& entries) {
        // Routes first, so the planes' first rounds can address their peers.
        if (mesh) {
          std::set<std::string> peers;
          for (const auto& entry : entries) peers.insert(entry.first);
          const std::size_t bound = bind_peer_routes(*directory, *mesh, peers);
          log::debug(kTarget, "mesh routes of the replication peers bound",
                     {{"peers", static_cast<std::uint64_t>(peers.size())},
                      {"bound", static_cast<std::uint64_t>(bound)}});
        }
        if (replication) replication->set_peers(entries);
      };
      loops::reconcile::ReconcileTickSteps tick;
      // The consent sweep leads the pass, so a row it carries out of `self` this tick is among
      // what the converged peers are offered; its failure is logged and never ends the pass.
      tick.sweep = [&services] { return engine::run_consent_sweep(services); };
      tick.converge = [&] { return loops::reconcile::converge_consent_peers(inputs); };
      // Self files written before another device of the owner was claimed are re-wrapped to it
      // here; the re-wrap logs its own failures and never ends the pass.
      tick.rewrap = [&](const std::set<std::string>&) {
        loops::reconcile::SelfRewrapSteps rewrap = loops::reconcile::self_rewrap_steps(services, storage);
        rewrap.kick = [](std::string_view reason) { node::replication::kick_replication(reason); };
        loops::reconcile::rewrap_self_for_new_devices(inputs.node_key_ids, rewrap);
      };
      return loops::reconcile::replication_reconcile_tick(tick);
    };
    loops::reconcile::ReplicationReconcileState rs{
        in.federation_key_id,
        std::move(reconcile_secs),
        std::move(pass),
        [](std::string_view reason) { node::replication::kick_replication(reason); },
        node::replication_reconcile_signal(),
        stop->subscribe()};
    state->reconciler =
        State::Task{"replication reconciler", [stop] { stop->send(true); },
                    loops::reconcile::spawn_replication_reconciler(*in.runtime, std::move(rs))};
  }

  // 3. The configuration reconcile loop, publishing each newly resolved configuration.
  node::compose_watchdog("config_reconcile_loop");
  {
    node::config_plane::ConfigMap first;
    try {
      first = engine.run([&] { return node::config_plane::config_snapshot(plane); });
    } catch (const std::exception& e) {
      log::warn(kTarget, "live configuration unreadable at start \u2014 built-in defaults",
                {{"error", e.what()}});
    }
    state->live = std::make_shared<node::config_plane::LiveConfig>(std::move(first));
    auto stop = std::make_shared<WatchSender>();
    // The loop runs on the blocking pool already, where store reads belong; going through
    // engine.run from there would be refused as a nested block, and every nudge lost.
    node::config_plane::ConfigReconcileState cs{[plane] { return node::config_plane::config_snapshot(plane); },
                                          state->config_wake, state->live, stop->subscribe()};
    state->config_reconcile =
        State::Task{"config reconciler", [stop] { stop->send(true); },
                    node::config_plane::spawn_config_reconcile(*in.runtime, std::move(cs))};
  }
}

namespace {

void run_step(std::optional<BackgroundLoops::State::Task>& task,
              const BackgroundLoops::AwaitStep& await_step) {
  if (!task) return;
  task->stop();
  await_step(task->step, task->done);
  task.reset();
}

}  // namespace

void BackgroundLoops::teardown_reconciler(const AwaitStep& await_step) {
  run_step(state_->reconciler, await_step);
}

void BackgroundLoops::teardown(const AwaitStep& await_step) {
  for (std::optional<State::Task>* task :
       {&state_->reconciler, &state_->config_reconcile, &state_->edge_run}) {
    run_step(*task, await_step);
  }
  // A seal pass is short and never waits on the network: stopped and joined here.
  state_->scope_seal.reset();
  // The loops using the mesh are joined (or left behind by name): its node stops and its
  // listeners and connections close now, not when the last holder lets go (the process's edge
  // slot, the replication runtime, the swarm slot), so the serve returns with its port free.
  // A host's Edge is the host's to stop.
  if (state_->mesh && !state_->host_edge) state_->mesh->shutdown();
}

}  // namespace fenra::server::compose
