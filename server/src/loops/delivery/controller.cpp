#include "loops/delivery/controller.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>

#include "node/identity_pins.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "node/node_identity/backend_node_key.hpp"
#include "node/self/self_publications.hpp"
#include "node/self/self_signers.hpp"
#include "node/config_plane/config_plane.hpp"
#include "loops/delivery/allegiance_carry.hpp"
#include "loops/delivery/canonical_prime.hpp"
#include "node/consent/consent_author.hpp"
#include "node/consent/consent_stance.hpp"
#include "loops/delivery/delivery_loop.hpp"
#include "loops/delivery/embedded_services.hpp"
#include "loops/delivery/rooting_verdict.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/replication/edge_join.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/watch.hpp"
#include "node/node_state/compose_view.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "loops/reconcile/consent_healer.hpp"
#include "loops/reconcile/consent_peer_set.hpp"
#include "loops/reconcile/self_rewrap.hpp"
#include "node/trust_root/acceptance.hpp"

namespace fenra::server::loops::delivery {

namespace {

constexpr std::string_view kTarget = kDeliveryTarget;
constexpr std::uint64_t kDefaultCadenceSecs = 30;

struct DeliveryController {
  std::vector<std::string> canonical_targets;
  WatchSender shutdown;
  // Counted down once the reconcile loop has returned and its closure (with its shares of the
  // directory and the replication runtime) is gone.
  std::shared_ptr<std::latch> loop_exit = std::make_shared<std::latch>(1);
  std::mutex mutex;  // guards replication_runtime
  // Null once the delivery stopped: the runtime's rounds hold the edge's mesh transport, which
  // must be free to go with the edge.
  std::shared_ptr<edge::replication::ReplicationRuntime> replication_runtime;
  std::shared_ptr<edge::replication::ReplicationRuntime> replication() {
    std::lock_guard lock(mutex);
    return replication_runtime;
  }
};

struct DeliveryState {
  std::unique_ptr<engine::Runtime> runtime;
  std::shared_ptr<DeliveryController> controller;
  std::atomic<bool> stopped{false};
};

// Set once, never cleared nor destroyed: calls after a stop still find it and its runtime. The
// stop (at the host's exit, before its engine and edge go) ends and joins everything the state
// started on it; the runtime's idle threads stay parked, touching nothing, until the process
// ends.
std::atomic<DeliveryState*> g_state{nullptr};
std::atomic<bool> g_waiting_for_claim{false};
std::atomic<std::uint64_t> g_worker_override{0};

DeliveryState* installed() { return g_state.load(std::memory_order_acquire); }

std::unique_ptr<engine::Runtime> build_named_runtime(const std::string& name) {
  engine::RuntimeOptions options;
  options.thread_name = name;
  options.worker_threads = static_cast<unsigned>(
      std::min<std::uint64_t>(g_worker_override.load(std::memory_order_acquire), 1024));
  return std::make_unique<engine::Runtime>(options);
}

// The claim gate: the pinned actor's key id while the node is unclaimed and carries an agent.
std::optional<std::string> claim_gate(const engine::EngineHandle& engine) {
  const std::optional<std::string> actor = node::pinned_actor_identity();
  if (!actor) return std::nullopt;
  const node::sign_in::WaCertStore store = node::sign_in::WaCertStore::of(engine.parts());
  if (!routes::setup::is_first_run(store)) return std::nullopt;
  return actor;
}

// This node's own mesh destination, signed with both halves of its key so that peers attribute
// it with a post-quantum signature, under the pinned wire identity when there is one.
void publish_self_transport_destination(
    const engine::EngineServices& services, const std::string& node_key_id,
    const std::shared_ptr<edge::transport::MeshTransport>& mesh) {
  if (!services.directory) return;
  const std::string key_id = node::pinned_wire_identity().value_or(node_key_id);
  std::optional<boot::ReticulumTransportKeys> keys;
  if (mesh) {
    keys.emplace();
    keys->destination = mesh->destination();
    keys->public_keys = mesh->transport_public_keys();
  }
  boot::publish_self_transport_destination(key_id, *services.directory, keys, [&] {
    return boot::transport_destination_signer(key_id, services, node::consent::pinned_node_pen());
  });
}

// The canonical seeding, then the allegiance carry over the targets it admitted: every prime
// carries again, so a canonical whose carry failed is tried on the next one.
std::vector<std::string> seed(const engine::EngineServices& services, const edge::Edge& edge,
                              const std::string& node_key_id,
                              const node::config_plane::ConfigPlane& plane) {
  SeedInputs inputs;
  inputs.services = &services;
  inputs.node_key_id = node_key_id;
  const auto mesh = mesh_of(edge);
  if (mesh) inputs.transport = prime_transport_of(*mesh);
  inputs.carry_allegiance = [&plane](const std::vector<std::string>& admitted) {
    carry_allegiance(plane, admitted);
  };
  return seed_canonical_targets(inputs);
}

std::shared_ptr<DeliveryController> run_delivery_controller(const DeliveryOptions& options,
                                                            const engine::EngineServices& services,
                                                            const node::config_plane::ConfigPlane& plane,
                                                            const edge::Edge& edge,
                                                            engine::Runtime& runtime) {
  const std::string node_key_id = signer_key_id(edge);
  auto controller = std::make_shared<DeliveryController>();
  controller->canonical_targets = seed(services, edge, node_key_id, plane);

  const auto mesh = mesh_of(edge);
  if (!mesh) {
    base::log::warn(kTarget,
                    "Edge has no Reticulum transport \u2014 replication runtime not started (the "
                    "peering API can still write consent MRG; there is no runtime to converge)");
    throw NodeError(
        "federation delivery: the embedded Edge has no Reticulum transport \u2014 cannot deliver "
        "(boot the edge with disable_reticulum=false)");
  }
  edge::replication::ReplicationRuntimeConfig config;
  config.directory = services.directory;
  config.transport = mesh;
  config.local_key_id = node_key_id;
  // The process's tallies: the delivery status and the node state read them.
  config.metrics = node::node_state::process_replication_metrics();
  // The edge's own ledgers: what the bridge withheld and which removals reached whom.
  config.edge_metrics = edge.metrics_handle();
  try {
    controller->replication_runtime = edge::replication::ReplicationRuntime::start(config);
  } catch (const std::exception& error) {
    throw NodeError::context("compose the edge's replication runtime", error);
  }
  edge.install_replication_registry(*edge::replication::edge_join(controller->replication_runtime));

  const std::uint64_t cadence =
      std::max<std::uint64_t>(options.cadence_seconds.value_or(kDefaultCadenceSecs), 1);
  DeliveryLoopArgs args(controller->shutdown.subscribe());
  args.node_key_id = node_key_id;
  args.cadence =
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(cadence, 1ull << 40)));
  // The loop keeps its own shares of the directory and the replication runtime.
  auto shared_services = std::make_shared<engine::EngineServices>(services);
  auto replication = controller->replication_runtime;
  std::shared_ptr<const federation::BlobStorage> storage;
  if (const std::optional<engine::EngineHandle> engine = engine::EngineHandle::current()) {
    storage = loops::reconcile::rewrap_blob_storage(*engine);
  }
  args.pass = [shared_services, replication, storage](const std::string& node) {
    return delivery_reconcile_pass(*shared_services, node, *replication, storage);
  };
  args.consent_peers = [shared_services](const std::string& node) {
    return federation::audience::consent_peers_by_principals(*shared_services->directory, node);
  };
  args.verdict = [shared_services](const std::string& peer) {
    return peer_rooting_verdict(*shared_services->directory, peer);
  };
  args.kick = [](std::string_view reason) { kick_delivery_replication(reason); };
  // The loop's arguments are moved into the call, so its shares are gone when it returns.
  runtime.spawn_blocking([args = std::move(args), loop_exit = controller->loop_exit]() mutable {
    struct Finish {
      std::latch& exit;
      ~Finish() { exit.count_down(); }
    } finish{*loop_exit};
    federation_delivery_loop(std::move(args));
  });
  base::log::info(
      kTarget,
      "federation delivery controller started (embedded edge now drives replication "
      "+ rooting to the canonical mesh)",
      {{"canonical_targets", static_cast<std::uint64_t>(controller->canonical_targets.size())}});
  return controller;
}

// One start at a time: a second start waits and then finds the state installed, so no two
// controllers ever compose a replication runtime onto the same edge.
std::mutex& start_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::uint64_t start_delivery(const DeliveryOptions& options) {
  std::lock_guard serialized(start_lock());
  if (DeliveryState* state = installed()) {
    base::log::info(kTarget, "federation delivery already started in this process \u2014 no-op");
    return state->controller->canonical_targets.size();
  }
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) {
    throw NodeError(
        "federation delivery: no in-process persist Engine (current_rust_engine() is None) "
        "\u2014 call after the embedded engine is initialized");
  }
  std::optional<edge::Edge> edge;
  try {
    edge.emplace(*edge::current_edge());
  } catch (const std::exception& error) {
    throw NodeError("federation delivery: no in-process embedded Edge (current_edge() failed: " +
                    std::string(error.what()) + ") \u2014 call after init_edge_runtime()");
  }
  std::unique_ptr<engine::Runtime> runtime;
  try {
    runtime = build_named_runtime("fenra-fed-delivery");
  } catch (const std::exception& error) {
    throw NodeError::context("build federation-delivery runtime", error);
  }
  const std::string node_key_id = signer_key_id(*edge);
  const engine::EngineServices services = embedded_services(*engine);
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(*engine);

  // Directory and store work runs on the engine's own pool; only the loop runs on the delivery
  // runtime.
  const std::optional<std::string> waiting = engine->run([&] { return claim_gate(*engine); });
  if (waiting) {
    g_waiting_for_claim.store(true, std::memory_order_release);
    base::log::warn(
        kTarget,
        "waiting for claim to continue startup \u2014 this node carries an agent and has no "
        "owner, so `may_act_through` cannot be answered for anything the brain authors (VR "
        "3.4.7.3 Clause D is fail-closed). Claim it with the NodeCode + PIN printed at boot "
        "(POST /v1/setup/root), then call reprime_federation_delivery.",
        {{"actor_key_id", *waiting}});
    return 0;
  }
  g_waiting_for_claim.store(false, std::memory_order_release);

  engine->run([&] { publish_self_transport_destination(services, node_key_id, mesh_of(*edge)); });
  try {
    engine->run([&] { routes::trust_root::install_baked_trust_root(services); });
  } catch (const std::exception& error) {
    base::log::error(kTarget,
                     "stage 1 (baked trust root) FAILED on the delivery path \u2014 this node will "
                     "withhold every trace:* row",
                     {{"error", failure_text(error)}});
  }
  boot::set_backend_node_key(*engine);
  std::shared_ptr<DeliveryController> controller = engine->run(
      [&] { return run_delivery_controller(options, services, plane, *edge, *runtime); });

  // Starts are serialized (start_lock), so the slot is still empty here.
  auto* state = new DeliveryState{std::move(runtime), std::move(controller)};
  g_state.store(state, std::memory_order_release);
  return state->controller->canonical_targets.size();
}

}  // namespace

std::shared_ptr<edge::transport::MeshTransport> mesh_of(const edge::Edge& edge) {
  for (const auto& transport : edge.transports()) {
    if (auto mesh = std::dynamic_pointer_cast<edge::transport::MeshTransport>(transport)) {
      return mesh;
    }
  }
  return nullptr;
}

std::uint64_t start_federation_delivery(const DeliveryOptions& options,
                                        std::optional<std::uint64_t> worker_threads) {
  if (worker_threads) {
    g_worker_override.store(std::max<std::uint64_t>(*worker_threads, 1), std::memory_order_release);
  }
  return start_delivery(options);
}

std::uint64_t reprime_federation_delivery(const DeliveryOptions& options) {
  DeliveryState* state = installed();
  if (!state) return start_delivery(options);
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) {
    throw NodeError(
        "reprime: no in-process persist Engine (current_rust_engine() is None) \u2014 call after "
        "the embedded engine is initialized");
  }
  std::optional<edge::Edge> edge;
  try {
    edge.emplace(*edge::current_edge());
  } catch (const std::exception& error) {
    throw NodeError("reprime: no in-process embedded Edge (current_edge() failed: " +
                    std::string(error.what()) + ")");
  }
  const engine::EngineServices services = embedded_services(*engine);
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(*engine);
  const std::vector<std::string> targets =
      engine->run([&] { return seed(services, *edge, signer_key_id(*edge), plane); });
  base::json::Array list;
  for (const std::string& target : targets) list.emplace_back(target);
  base::log::info(
      kTarget,
      "federation delivery REPRIMED \u2014 canonical peers re-rooted on the held "
      "runtime (post-restart self-heal, FenraServer#288)",
      {{"canonical_targets", base::json::write_compact(base::json::Value(std::move(list)))}});
  return targets.size();
}

std::string signer_key_id(const edge::Edge& edge) {
  if (const auto signer = edge.signers().signer) return engine::derive_key_id(*signer);
  return edge.local_key_id();
}

bool is_started() { return installed() != nullptr; }

engine::Runtime* held_runtime() {
  DeliveryState* state = installed();
  return state ? state->runtime.get() : nullptr;
}

std::optional<std::vector<std::string>> canonical_targets() {
  DeliveryState* state = installed();
  if (!state) return std::nullopt;
  return state->controller->canonical_targets;
}

void stop_federation_delivery() {
  // Serialized with the starts: a start in progress finishes (and is stopped here) first.
  std::lock_guard serialized(start_lock());
  DeliveryState* state = installed();
  if (state == nullptr || state->stopped.exchange(true, std::memory_order_acq_rel)) return;
  DeliveryController& controller = *state->controller;
  // The loop first: it converges peers into the replication runtime, so it must not outlive it.
  controller.shutdown.send(true);
  controller.loop_exit->wait();
  std::shared_ptr<edge::replication::ReplicationRuntime> replication;
  {
    std::lock_guard lock(controller.mutex);
    replication = std::move(controller.replication_runtime);
  }
  // Joins every round and responder; a kick racing this holds its own share and finds it stopped.
  if (replication) replication->stop();
  base::log::info(kTarget, "federation delivery stopped");
}

bool waiting_for_claim() { return g_waiting_for_claim.load(std::memory_order_acquire); }

void kick_delivery_replication(std::string_view reason) {
  if (DeliveryState* state = installed()) {
    if (const auto replication = state->controller->replication()) {
      try {
        replication->kick(std::nullopt);
      } catch (const std::exception&) {
        // A stopped runtime has nothing to kick.
      }
    }
  }
  node::replication::kick_replication(reason);
}

std::set<std::string> delivery_reconcile_pass(
    const engine::EngineServices& services, const std::string& node_key_id,
    edge::replication::ReplicationRuntime& runtime,
    std::shared_ptr<const federation::BlobStorage> storage) {
  loops::reconcile::heal_consent(services, node_key_id);
  loops::reconcile::ConsentPeerInputs inputs;
  inputs.directory = services.directory.get();
  inputs.node_key_ids = node::consent::self_key_ids(node_key_id);
  inputs.set_peers = [&runtime](const loops::reconcile::PeerEntries& entries) {
    runtime.set_peers(entries);
  };
  std::set<std::string> peers = loops::reconcile::converge_consent_peers(inputs);
  loops::reconcile::SelfRewrapSteps steps = loops::reconcile::self_rewrap_steps(services, std::move(storage));
  steps.kick = [](std::string_view reason) { kick_delivery_replication(reason); };
  loops::reconcile::rewrap_self_for_new_devices(inputs.node_key_ids, steps);
  return peers;
}

}  // namespace fenra::server::loops::delivery
