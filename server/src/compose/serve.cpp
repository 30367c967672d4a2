// The serve procedure: boot the node's one identity, build its router, bind the read API, wait
// for a stop and tear down within budgets. The steps run one after another on the calling
// thread; the listener and the adapter's tasks run on the serve runtime.

#include "fenra/server/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <thread>

#include "routes/agent/proxy_routes.hpp"
#include "node/identity_pins.hpp"
#include "node/sign_in/store.hpp"
#include "boot/identity_graph.hpp"
#include "boot/node_key_boot.hpp"
#include "node/node_identity/backend_node_key.hpp"
#include "node/owner/owner_repairs.hpp"
#include "boot/rng_verdict.hpp"
#include "boot/root_bootstrap.hpp"
#include "node/self/self_publications.hpp"
#include "boot/substrate_identity.hpp"
#include "boot/wire_index_boot.hpp"
#include "routes/chat/room_key.hpp"
#include "compose/background_loops.hpp"
#include "compose/boot_rest.hpp"
#include "compose/boot_views.hpp"
#include "node/compose_status.hpp"
#include "compose/federation_signer.hpp"
#include "compose/halt_gate.hpp"
#include "compose/home_store.hpp"
#include "compose/identity_aggregate.hpp"
#include "compose/mesh_control.hpp"
#include "compose/node_router.hpp"
#include "node/config_plane/boot_config.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/reconcile.hpp"
#include "node/consent/consent_author.hpp"
#include "routes/diagnostics/diagnostics.hpp"
#include "node/content_sides.hpp"
#include "loops/equivocation/detector_task.hpp"
#include "routes/health/health.hpp"
#include "routes/federation/peers/node_code.hpp"
#include "fenra/server/http/listener.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/lens/read_api_router.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_control.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "routes/self/invites/sweep.hpp"
#include "node/process/env_duration.hpp"
#include "node/process/signals.hpp"
#include "node/node_identity/node_identity.hpp"
#include "routes/operator/federation_admin.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "node/owner/owner.hpp"
#include "loops/retention/retention_loop.hpp"
#include "routes/safety/safety_routes.hpp"
#include "loops/scoring/scorer_task.hpp"
#include "loops/self_room/self_room_boot.hpp"
#include "node/serve_marker/process_instance.hpp"
#include "node/serve_marker/serve_marker.hpp"
#include "loops/session_claims/claims_task.hpp"
#include "node/session_claims/claims_node.hpp"
#include "routes/traces/ingest_http.hpp"
#include "node/trust_root/acceptance.hpp"
#include "node/trust_root/genesis_charter.hpp"
#include "routes/trust_root/listing.hpp"

namespace fenra::server {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using node::compose_watchdog;
using node::mark_compose_phase;

constexpr std::string_view kTarget = "fenra_server::compose";
// How long the teardown waits for one step before it goes on without it;
// FENRA_TEARDOWN_STEP_BUDGET_MS (whole milliseconds) replaces it, so that a test of a step that
// never ends drives it short.
constexpr auto kStepBudget = std::chrono::milliseconds(10'000);
constexpr auto kDrainBound = std::chrono::milliseconds(10'000);
constexpr auto kMeshConfigRefresh = std::chrono::milliseconds(30'000);

struct HostCapabilities {
  std::uint64_t disk_free = 0;
  bool lens_store = false;
};

HostCapabilities host_capabilities(const config::ServerConfig& config) {
  HostCapabilities caps;
  struct statvfs vfs {};
  if (::statvfs(config.data_dir.c_str(), &vfs) == 0) {
    caps.disk_free =
        static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  }
  const std::uint64_t min_gib = config.lens_store_min_gib;
  caps.lens_store = min_gib < (std::uint64_t{1} << 34) && caps.disk_free >= (min_gib << 30);
  return caps;
}

// The Engine a serve of this process built itself (an address only compared, never followed): a
// later serve that finds it still open adopts it without taking it for the host's.
std::atomic<const engine::EngineParts*>& served_engine_parts() {
  static std::atomic<const engine::EngineParts*> parts{nullptr};
  return parts;
}

// Whether binding `address` is refused because something already holds it.
bool port_in_use(const config::SocketAddress& address) {
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = 0;
  if (address.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(address.port);
    (void)::inet_pton(AF_INET6, address.ip.c_str(), &sa.sin6_addr);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    (void)::inet_pton(AF_INET, address.ip.c_str(), &sa.sin_addr);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  const bool in_use = bound != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

void ensure_serve_dirs(const config::ServerConfig& config) {
  for (const fs::path& dir : {config.data_dir, config.identity_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw NodeError::context("create " + dir.string(), std::system_error(ec));
  }
}

std::string assemble_identity(const engine::EngineHandle& engine,
                              const std::string& federation_key_id,
                              const boot::BootNodeKey& node_key,
                              const std::optional<boot::ReticulumTransportKeys>& transport) {
  const auto& local = engine.parts().local_signer;
  if (!local) throw NodeError("hardware ed25519 pubkey: Engine has no LocalSigner");
  compose::LocalIdentityAggregate aggregate;
  aggregate.key_id = federation_key_id;
  aggregate.pqc_key_id = local->pqc_key_id();
  aggregate.ed25519_pubkey_b64 = base::base64_encode(local->public_key());
  aggregate.ml_dsa_65_pubkey_b64 = local->local_pqc_public_key_b64();
  // Load (or create) the content key-exchange identity on the engine's own runtime.
  const federation::ContentKemPublicKeys kem = engine.run(
      [&] { return node::engine_blob_storage(engine)->load_or_init_content_kem_identity(); });
  aggregate.content_x25519_pubkey_b64 = kem.content_x25519_pubkey_b64;
  aggregate.content_ml_kem_768_pubkey_b64 = kem.content_ml_kem_768_pubkey_b64;
  // The Reticulum transport keys of the Edge's mesh transport, when it has one.
  if (transport) {
    const std::span<const std::uint8_t> keys(transport->public_keys);
    aggregate.reticulum_x25519_pubkey_b64 = base::base64_encode(keys.subspan(0, 32));
    aggregate.reticulum_ed25519_pubkey_b64 = base::base64_encode(keys.subspan(32, 32));
  }
  compose::check_transport_keys(aggregate.reticulum_x25519_pubkey_b64,
                                aggregate.reticulum_ed25519_pubkey_b64,
                                aggregate.content_x25519_pubkey_b64);
  aggregate.evaluated_at_unix_ms =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  compose::IdentityDocumentKeys keys;
  keys.node_key_id = node_key.node_key_id;
  keys.federation_key_id = federation_key_id;
  keys.identity_type = node_key.identity_type;
  keys.actor_key_id = node_key.actor_key_id;
  return compose::identity_document(aggregate, keys);
}

// Reads the mesh-config plane of every root the node follows, on the calling thread (the boot's,
// then the consumer task's pool thread); a read that fails answers its error.
std::function<node::config_plane::MeshConfigReading()> mesh_config_reader(
    const engine::EngineHandle& engine, std::shared_ptr<const keyring::HardwareSigner> ed25519,
    std::string node_key_id) {
  return [&engine, ed25519 = std::move(ed25519),
          node_key_id = std::move(node_key_id)]() -> node::config_plane::MeshConfigReading {
    try {
      const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(engine, ed25519);
      return node::config_plane::read_mesh_config_plane(plane, node_key_id, base::Instant::now());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

// A started task the teardown awaits within its budget.
struct TeardownTask {
  std::string name;
  std::shared_future<void> done;
};

std::shared_future<void> spawn_task(engine::Runtime& runtime, std::function<void()> body) {
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = promise->get_future().share();
  runtime.spawn_blocking([promise, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      base::log::error(kTarget, "adapter lifecycle ended with error", {{"error", e.what()}});
    }
    promise->set_value();
  });
  return future;
}

void run_teardown_step(const std::string& step, const std::shared_future<void>& done) {
  const auto budget = node::process::env_duration("FENRA_TEARDOWN_STEP_BUDGET_MS", kStepBudget);
  const auto start = std::chrono::steady_clock::now();
  if (done.wait_for(budget) == std::future_status::ready) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    base::log::info(kTarget, "teardown step done: " + step,
                    {{"step", step}, {"took_ms", static_cast<std::uint64_t>(took.count())}});
    return;
  }
  base::log::error(kTarget,
                   "teardown step did NOT finish within its budget: " + step +
                       " \u2014 proceeding without it; the process will exit and the runtime takes "
                       "the straggler with it. This step is the reason a stop of this node used to "
                       "hang until SIGKILL (FenraServer#568)",
                   {{"step", step}, {"budget_ms", static_cast<std::uint64_t>(budget.count())}});
}

enum class StopBy { kInterrupt, kTerminate, kShutdown };

// The lines name the port this serve actually releases (the configured one, not the default).
StopBy wait_for_stop(std::uint16_t port) {
  const std::string releasing = ":" + std::to_string(port);
  WatchReceiver stop = node_control::stop_receiver();
  for (;;) {
    if (auto cause = node::process::wait_stop_signal(std::chrono::milliseconds(50))) {
      if (*cause == node::process::StopCause::kInterrupt) {
        base::log::info(kTarget,
                        "SIGINT \u2014 stopping the node cleanly (releasing " + releasing + ")");
        return StopBy::kInterrupt;
      }
      base::log::info(kTarget,
                      "SIGTERM \u2014 stopping the node cleanly (releasing " + releasing + ")");
      return StopBy::kTerminate;
    }
    if (stop.value()) {
      base::log::info(kTarget,
                      "node shutdown requested (shutdown_node) \u2014 releasing " + releasing);
      return StopBy::kShutdown;
    }
  }
}

// Holds the serve-active mark for the procedure's whole run, and applies the SIGTERM rule on
// the way out when one was latched.
class ServeActive {
 public:
  ServeActive() {
    node::process::install_sigterm_broker_once();
    node::process::clear_sigterm_latch();
    node::process::reset_stop_signals();
    node::process::set_serve_active(true);
  }
  ~ServeActive() {
    node::process::set_serve_active(false);
    if (node::process::sigterm_latched() && !honoured_) node::process::honour_sigterm();
  }
  void honoured() { honoured_ = true; }

 private:
  bool honoured_ = false;
};

}  // namespace

void serve_with_adapter(config::ServerConfig config,
                        const std::optional<adapter::AdapterConfig>& adapter_config,
                        bool diagnostics, engine::Runtime& runtime) {
  node::reset_compose_status();
  const std::shared_ptr<adapter::HostAdapter> host = adapter_config && adapter_config->adapter
                                                         ? adapter_config->adapter
                                                         : std::make_shared<adapter::NoopAdapter>();

  // Start gate.
  if (diagnostics) routes::diagnostics::enable_diagnostics("--diagnostics / FENRA_DIAGNOSTICS");
  boot::announce_rng_verdict();
  ensure_serve_dirs(config);
  ServeActive serve_active;
  node::process::InterruptListener interrupts;
  compose_watchdog("halt_gate");
  const node::serve_marker::PreviousServe previous = node::serve_marker::read_serve_marker(config.data_dir);
  compose::halt_gate(config.home);
  compose_watchdog("capabilities");
  // A build without a genesis bundle roots nothing: say so once, before anything serves.
  if (!federation::genesis::canonical_seed()) {
    std::cerr << routes::trust_root::no_trust_root_banner(
        "this build carries no genesis bundle (FENRA_GENESIS_SEED_DIR was empty)");
  }
  const HostCapabilities caps = host_capabilities(config);
  base::log::info(kTarget, "host capabilities",
                  {{"disk_free_gib", caps.disk_free >> 30}, {"lens_store", caps.lens_store}});

  // The one federation identity.
  compose_watchdog("federation_signer");
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  try {
    ed25519 = compose::migrate_legacy_seed(config);
  } catch (const NodeError&) {
    throw;
  } catch (const std::exception& e) {
    throw NodeError::context("load the node's Ed25519 federation signer", e);
  }
  compose_watchdog("pqc_signer");
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ml_dsa;
  try {
    ml_dsa = compose::ensure_ml_dsa_seed(config);
  } catch (const NodeError&) {
    throw;
  } catch (const std::exception& e) {
    throw NodeError::context("load the node's ML-DSA-65 federation seed", e);
  }
  compose_watchdog("engine");
  // Folded when the host already runs an Engine in this process that no earlier serve of this
  // process built: its host then owns the Edge as well.
  const bool engine_folded = [] {
    const std::optional<engine::EngineHandle> running = engine::EngineHandle::current();
    return running && &running->parts() != served_engine_parts().load();
  }();
  engine::EngineHandle engine = compose::fold_or_build_engine(config);
  if (!engine_folded) served_engine_parts().store(&engine.parts());
  compose_watchdog("wire_index_rebuild");
  boot::rebuild_wire_index_if_owed(engine.parts());
  compose_watchdog("key_id_derivation");
  std::string federation_key_id;
  try {
    // The key id of the Engine's own Ed25519 key under its alias: the LocalSigner's when the
    // Engine has one (its key-store signer may be another algorithm altogether).
    const auto& local = engine.parts().local_signer;
    federation_key_id =
        local ? engine::derive_key_id(*local)
              : engine.run([&] { return engine::federation_key_id_of(engine.parts().services); });
  } catch (const std::exception& e) {
    throw NodeError::context(
        "resolve the engine's derived federation key_id (the node's one identity)", e);
  }
  config.node_key_id = federation_key_id;
  config.federation_key_id = federation_key_id;
  node::node_identity::record_node_identity(federation_key_id, config.home);
  node::FederationSigner signer{federation_key_id, crypto::random_uuid_v4(), ed25519, ml_dsa,
                                   base::Instant::now()};
  base::log::info(
      kTarget,
      "resolved node federation key_id from the engine signer (one identity; RUZ-003, #315)",
      {{"key_id", federation_key_id},
       {"keystore_alias", config.key_id},
       {"instance_id", node::serve_marker::process_instance().instance_id}});
  compose_watchdog("identity_gate");
  compose::identity_gate(engine, signer, config);
  compose::remember_home_store(config);
  compose_watchdog("self_register_key");
  const boot::BootNodeKey node_key =
      boot::boot_node_key(engine, config, ed25519, federation_key_id);
  boot::set_backend_node_key(engine);
  // Where the owner's user seed lies once the node is claimed: consent grants sign as the owner
  // with it; with no identity at the active alias they stay the node's provisional ones.
  node::consent::register_user_seed_location(config.identity_dir / "user", config.node_key_id + "-user");
  compose_watchdog("substrate_identity");
  [[maybe_unused]] const boot::SubstrateIdentity substrate =
      boot::provide_substrate_identity(engine, config.key_id, config.identity_dir);

  // What an unowned or machine-only boot wrote on its own, brought under the owner where the
  // owner's pen is: consent re-signed, the owner's record healed, the agent anchored.
  boot::run_owner_repairs(engine);

  // Stage 1 of rooting: the compiled-in genesis bundle installed and its root accepted. Its
  // failure is not the node's: it boots on and the trust-root gates stay shut.
  compose_watchdog("baked_trust_root");
  try {
    routes::trust_root::install_baked_trust_root(
        node::config_plane::config_plane_of(engine, signer.ed25519).services);
  } catch (const std::exception& e) {
    base::log::debug(kTarget, "baked trust root did not install", {{"error", e.what()}});
  }

  // The owner's acceptance of those roots, retried at every boot where the owner's pen is.
  compose_watchdog("owner_root_acceptance");
  routes::trust_root::owner_root_acceptance_at_boot(
      node::config_plane::config_plane_of(engine, signer.ed25519).services,
      {federation_key_id, node_key.node_key_id},
      routes::setup::owner_pen_on_host(config.identity_dir / "user", config.node_key_id + "-user"));
  // The node's constitutional posture, announced; an unrooted node boots on and says so.
  routes::trust_root::announce_trust_root_posture(
      *node::config_plane::config_plane_of(engine, signer.ed25519).services.directory);

  boot::seed_identity_graph(engine.parts(), node_key.node_key_id, node_key.identity_type);

  compose_watchdog("config_resolution");
  node::config_plane::resolve_boot_config(engine, ed25519, config);
  config.bootstrap_peers = compose::bootstrap_dial_set({}, config.bootstrap_peers);

  compose_watchdog("root_bootstrap");
  const auto cert_store =
      std::make_shared<const node::sign_in::WaCertStore>(node::sign_in::WaCertStore::of(engine.parts()));
  const boot::RootBootstrapOutcome bootstrap =
      boot::bootstrap_root_user(*cert_store, [&engine, &node_key]() -> std::optional<std::string> {
        const auto& directory = engine.parts().services.directory;
        if (!directory) return std::nullopt;
        return routes::setup::owner_of(*directory, node_key.node_key_id);
      });
  std::shared_ptr<const std::string> self_key_record =
      routes::operator_acts::node_self_key_record(engine, federation_key_id);
  // This node's NodeCode, served on GET /v1/federation/node-code and shown on the claim banner.
  routes::federation::peers::NodeCode node_code;
  node_code.key_id = federation_key_id;
  node_code.pubkey_ed25519_base64 = base::base64_encode(ed25519->public_key());
  std::shared_ptr<const std::string> node_code_document;
  try {
    node_code_document =
        std::make_shared<const std::string>(routes::federation::peers::node_code_response(node_code));
  } catch (const std::exception& e) {
    throw NodeError::context("render this node's NodeCode response", e);
  }
  compose_watchdog("claim_pin");
  // Minted here, announced (console, PIN file, the claim route) only once the read API holds
  // its port: a start refused at the bind, such as a second serve of this home, must not
  // replace the PIN on file that the serving node accepts.
  std::optional<std::string> claim_pin;
  std::string claim_node_code;
  if (bootstrap != boot::RootBootstrapOutcome::NoSeedAvailable) {
    base::log::info(kTarget,
                    "node already has a ROOT owner — no first-run claim PIN minted "
                    "(setup/root is closed)");
    std::cerr << "[fenra-server] no first-run claim PIN minted — node already has a ROOT "
                 "owner (bootstrap outcome="
              << boot::root_bootstrap_outcome_name(bootstrap) << ") [#277]\n"
              << std::flush;
  } else {
    claim_pin = routes::setup::mint_claim_pin();
    try {
      claim_node_code = routes::federation::peers::format_node_code(node_code);
    } catch (const std::exception& e) {
      throw NodeError::context("encode this node's NodeCode for the claim banner", e);
    }
  }

  // The Edge, before anything that reaches peers or serves: the swarm runtime, the relay and
  // the loops all run over it.
  compose_watchdog("edge_runtime");
  std::vector<std::string> node_key_ids{federation_key_id};
  if (node_key.node_key_id != federation_key_id) node_key_ids.push_back(node_key.node_key_id);
  const auto config_wake = std::make_shared<node::config_plane::ConfigWake>();
  compose::BackgroundInputs loop_inputs;
  loop_inputs.engine = &engine;
  loop_inputs.runtime = &runtime;
  loop_inputs.config = &config;
  loop_inputs.federation_key_id = federation_key_id;
  loop_inputs.node_key_ids = std::move(node_key_ids);
  loop_inputs.ed25519 = ed25519;
  loop_inputs.ml_dsa_65 = ml_dsa;
  loop_inputs.config_wake = config_wake;
  loop_inputs.lens_store = caps.lens_store;
  loop_inputs.engine_folded = engine_folded;
  std::unique_ptr<compose::BackgroundLoops> loops;
  try {
    loops = compose::BackgroundLoops::compose_edge(loop_inputs);
  } catch (const NodeError& e) {
    // The listen port held by another program most often means a prior serve of this node, or
    // another node, holds this home's ports: the read API's port names which, as its own bind
    // would once the boot got there.
    const config::SocketAddress read_api = config.listen_addr.next_port();
    if (!engine_folded && port_in_use(read_api)) {
      throw NodeError(compose::probe_port_failure(read_api.port, federation_key_id),
                      {e.chain_text()});
    }
    throw;
  }
  compose_watchdog("edge_slices");
  loops->install_edge_slices();

  // The identity document of /v1/identity.
  const std::optional<boot::ReticulumTransportKeys> transport_keys = loops->reticulum_keys();
  std::string identity_text;
  try {
    identity_text = assemble_identity(engine, federation_key_id, node_key, transport_keys);
  } catch (const std::exception& e) {
    throw NodeError::context("assemble /v1/identity aggregate", e);
  }

  // What peers need to attribute this node's frames and to seal to it; both only log.
  compose_watchdog("transport_binding");
  {
    const auto& directory = engine.parts().services.directory;
    const verify::HardwareRootedSigner self_signer(federation_key_id, ed25519, ml_dsa);
    if (directory) {
      boot::publish_self_transport_destination(
          node::pinned_wire_identity().value_or(federation_key_id), *directory, transport_keys,
          self_signer);
      try {
        const keyring::SoftwareSecureBlobStorage sealed(config.key_id, config.identity_dir);
        boot::publish_self_identity_occurrence(federation_key_id, *directory, transport_keys,
                                               sealed, self_signer);
      } catch (const std::exception& e) {
        base::log::warn(kTarget,
                        "self content-enc pubkeys unavailable from the keyring \u2014 this node "
                        "cannot be SEALED to until the sealed federation seed opens (peers will "
                        "resolve None)",
                        {{"key_id", federation_key_id}, {"error", e.what()}});
      }
    }
  }
  compose_watchdog("peering");
  base::log::info(
      kTarget,
      "replication topology is owner-authored consent only (POST /v1/federation/peering) "
      "\u2014 zero env (Server 0.5)");

  // The canonical prime with the allegiance carry, the swarm runtime, and the relay wiring: the
  // responder holds the router slot filled below; the mesh send answers envelopes addressed to
  // this node in process and sends the others over the Edge.
  auto control_responder = std::make_shared<compose::ControlResponderState>();
  control_responder->node_key_id = federation_key_id;
  control_responder->directory = engine.parts().services.directory;
  control_responder->certs = cert_store;
  loops->prime_and_compose_swarm(control_responder);

  // The mesh-config consumers and the background scheduler they bound.
  std::unique_ptr<compose::MeshConfigConsumers> mesh_consumers =
      compose::MeshConfigConsumers::start(
          runtime, mesh_config_reader(engine, signer.ed25519, config.node_key_id),
          kMeshConfigRefresh);

  // The read-API stretch: a node without its lens store says so, then the serving marker.
  compose_watchdog("read_api_bind");
  const config::SocketAddress read_api_addr = config.listen_addr.next_port();
  if (!caps.lens_store) compose::report_lens_store_off(caps.disk_free, config.lens_store_min_gib);
  const bool marker_written =
      compose::write_boot_marker(previous, config.data_dir, read_api_addr, federation_key_id);

  // The node router.
  mark_compose_phase("provision_built");
  node::NodeRouterParts parts;
  parts.node = {&engine, &signer, &config};
  parts.identity_text = std::make_shared<const std::string>(std::move(identity_text));
  parts.diagnostics = diagnostics;
  parts.log_dir = config.home / "logs";
  parts.cert_store = cert_store;
  if (adapter_config) parts.host_routers = adapter::proxy_routers(adapter_config->proxy_routes);
  parts.ingest = std::make_shared<const routes::traces::IngestShared>(routes::traces::IngestShared::create());
  parts.config_wake = config_wake;
  parts.chat_mls = std::make_shared<routes::chat::ChatMlsState>();
  parts.scope_lifecycle = loops->scope_lifecycle();
  parts.mesh_relay = std::make_shared<const compose::MeshRelayState>(compose::MeshRelayState{
      compose::self_routing_mesh_send(control_responder, compose::edge_mesh_send()), 30'000});
  parts.claim_pin = std::make_shared<routes::setup::ClaimPinHolder>();
  parts.claim_pin_file = config.home / routes::setup::kClaimPinFileName;
  parts.self_key_record = std::move(self_key_record);
  parts.node_code_document = std::move(node_code_document);
  // The boot views before any route can answer: a conformance read in the first seconds of
  // serving would otherwise report the conferred capabilities unknown.
  compose::prime_boot_views(federation_key_id, engine.parts().services.directory);
  auto router = std::make_shared<http::Router>(compose::build_node_router(parts));
  control_responder->router_slot->set(router);
  mark_compose_phase("router_built");

  // The read API: the node router with the lens read API routes, which the relay slot does not
  // carry. They read the engine, which outlives the listener (drained before the teardown).
  auto served = std::make_shared<http::Router>(*router);
  served->merge(lens::lens_read_api_router(
      {"/lens/api/v1", std::make_shared<const lens::PeerAcl>(),
       std::shared_ptr<const engine::EngineHandle>(&engine, [](const engine::EngineHandle*) {})}));
  std::unique_ptr<http::Listener> read_api;
  try {
    read_api = http::Listener::start(runtime, served, read_api_addr, [&] {
      if (!claim_pin) return;
      routes::setup::publish_claim_pin(claim_node_code, *claim_pin, parts.claim_pin_file);
      std::cerr << "[fenra-server] first-run claim PIN MINTED (node unclaimed) \u2014 retrieve "
                   "in-process via first_run_claim_pin() [#277]\n"
                << std::flush;
      parts.claim_pin->arm(std::move(*claim_pin));
    });
  } catch (const std::system_error& e) {
    if (marker_written) node::serve_marker::clear_serve_marker(config.data_dir);
    const std::string bind_error = "bind " + read_api_addr.to_string() + ": " + e.code().message();
    throw NodeError(compose::probe_port_failure(read_api_addr.port, federation_key_id),
                    {bind_error});
  }
  mark_compose_phase("listener_bound");
  base::log::info(kTarget, "read API up \u2014 GET /lens/api/v1/* + GET /v1/identity",
                  {{"read_api", read_api_addr.to_string()}});
  compose_watchdog("read_api_serving");
  node_control::publish_serving(read_api_addr);

  // The long-running loops: the edge's run loop and its replication, the reconcilers.
  loops->start_loops();
  // The persisted MLS rooms re-addressed into the chat rooms' runtime, then the self room drive.
  loops::self_room::readdress_persisted_rooms(engine, config.home, loops::self_room::mls_node_id(signer.key_id),
                                       *parts.chat_mls, parts.scope_lifecycle.get());
  loops::self_room::SelfRoomTask self_room_drive(runtime, engine, signer.key_id, signer.ed25519,
                                          config.identity_dir / "user",
                                          config.node_key_id + "-user", parts.scope_lifecycle);
  // The session claims: which of the owner's devices acts in each exchange.
  loops::session_claims::ClaimsTask session_claims_loop(
      runtime,
      loops::session_claims::engine_claims_node(engine.parts().services, engine.parts().local_signer),
      loops::session_claims::session_claims_state());
  // The retention loop, its bounds and cadence read live from the configuration.
  loops::retention::RetentionTask retention_loop(runtime, loops->live_config(),
                                          loops::retention::engine_retention_store(engine.parts()),
                                          mesh_consumers->scheduler());

  // The capacity scorer, its knobs read live from the owner-signed configuration plane.
  const node::config_plane::ConfigPlane scorer_plane = node::config_plane::config_plane_of(engine, ed25519);
  const loops::scoring::ConfigReader scorer_knobs =
      [scorer_plane](std::string_view key) -> std::optional<base::json::Value> {
    try {
      const auto entry = node::config_plane::read_config_value(scorer_plane, key);
      if (!entry) return std::nullopt;
      return entry->value.to_json();
    } catch (const std::exception&) {
      return std::nullopt;  // an unreadable plane leaves the defaults
    }
  };
  std::unique_ptr<loops::scoring::CapacityScorer> scorer;
  if (caps.lens_store) {
    const loops::scoring::ScorerParams knobs = loops::scoring::scorer_params(scorer_knobs);
    char n_eff[32];
    std::snprintf(n_eff, sizeof n_eff, "%g", knobs.target_n_eff);
    base::log::info(loops::scoring::kScorerTarget,
                    "capacity scorer spawned (score\u2192emit; capacity:sustained_coherence:v1; "
                    "knobs HOT from config:* scorer.*)",
                    {{"cadence_secs", knobs.cadence_secs},
                     {"window", knobs.window},
                     {"sample_gate", static_cast<std::uint64_t>(knobs.sample_gate)},
                     {"target_n_eff", std::string_view(n_eff)}});
    scorer = loops::scoring::CapacityScorer::spawn(
        engine.parts(), routes::safety::store_services(engine.parts(), signer.ed25519), scorer_knobs);
  }
  // The same-key equivocation detector over the node's own copy of the directory; it reports,
  // it never reconciles. Destroyed (stopped and joined) with the scorer at teardown.
  std::unique_ptr<loops::equivocation::EquivocationDetector> equivocation_detector =
      loops::equivocation::EquivocationDetector::spawn(routes::safety::store_services(engine.parts(), nullptr),
                                                engine.parts().local_signer);
  // The membership sweep seats the invitees who accepted the owner's proposals; stopped and
  // joined at teardown with the loops above.
  std::unique_ptr<routes::self::invites::MembershipSweepLoop> membership_sweep =
      routes::self::invites::MembershipSweepLoop::spawn(parts);

  // The host adapter.
  WatchSender lifecycle_stop;
  try {
    host->start();
  } catch (const std::exception& e) {
    read_api->drain(kDrainBound);
    if (marker_written) node::serve_marker::clear_serve_marker(config.data_dir);
    node_control::clear_serving();
    loops->teardown(run_teardown_step);
    throw NodeError::context("adapter start()", e);
  }
  compose_watchdog("adapter_start");
  std::shared_future<void> lifecycle =
      spawn_task(runtime, [host, receiver = lifecycle_stop.subscribe()]() mutable {
        host->lifecycle(std::move(receiver));
      });

  node::mark_compose_complete();
  base::log::info(kTarget,
                  "FenraServer up as a Reticulum node \u2014 SIGINT (ctrl-c), SIGTERM or "
                  "shutdown_node() to stop",
                  {{"ret", config.listen_addr.to_string()}});

  const StopBy stopped_by = wait_for_stop(read_api_addr.port);

  // Drain, then the marker, then the steps.
  const std::uint64_t drained = read_api->in_flight();
  const auto drain_start = std::chrono::steady_clock::now();
  base::log::info(kTarget,
                  "lens read API draining \u2014 accepting stops now; requests already inside "
                  "complete and their responses are written before the listener closes",
                  {{"listen_addr", read_api_addr.to_string()}, {"in_flight", drained}});
  read_api->drain(kDrainBound);
  base::log::info(
      kTarget, "lens read API stopped \u2014 listener closed; no response was cut",
      {{"listen_addr", read_api_addr.to_string()},
       {"drained", drained},
       {"still_in_flight", read_api->in_flight()},
       {"took_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - drain_start)
                                                  .count())}});
  read_api.reset();
  scorer.reset();
  equivocation_detector.reset();
  node::serve_marker::clear_serve_marker(config.data_dir);
  node_control::clear_serving();
  const auto teardown_start = std::chrono::steady_clock::now();
  lifecycle_stop.send(true);
  run_teardown_step("adapter.stop", spawn_task(runtime, [host] { host->stop(); }));
  run_teardown_step("adapter lifecycle", lifecycle);
  // The edge run loop goes last: every loop stopped before it may still be using the edge.
  loops->teardown_reconciler(run_teardown_step);
  self_room_drive.teardown(run_teardown_step);
  session_claims_loop.teardown(run_teardown_step);
  retention_loop.teardown(run_teardown_step);
  mesh_consumers->teardown(run_teardown_step);
  loops->teardown(run_teardown_step);
  // Nothing asks for health any more: a store read the probe still has out ends before the
  // engine closes under it.
  run_teardown_step("health store probe", spawn_task(runtime, [] {
                      routes::health::settle_live_store_probe(routes::health::kStoreProbeTimeout);
                    }));

  const bool by_sigterm = stopped_by == StopBy::kTerminate;
  base::log::info(
      kTarget,
      "node stopped \u2014 every teardown step above ran or was left behind by name; the "
      "process exits now (a SIGTERM is re-raised with the default action, any other stop "
      "returns to the host)",
      {{"stopped_by_sigterm", by_sigterm},
       {"sigterm_latched", node::process::sigterm_latched()},
       {"took_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - teardown_start)
                                                  .count())}});
  if (by_sigterm || node::process::sigterm_latched()) {
    serve_active.honoured();
    node::process::set_serve_active(false);
    node::process::honour_sigterm();
  }
}

}  // namespace fenra::server
