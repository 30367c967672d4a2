// A relay edge of the lens's own: built over the engine's SQLite store (its federation
// directory and outbound queue) with the relay signer from its seed directory, the trace batch
// handler attached, and the edge's run loop on a thread of its own until shutdown. Its one
// transport is the caller's (HTTP in node mode) or a mesh transport the relay builds itself.

#include "fenra/lens/relay.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "bravindle/std/interface_config.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/local_seed.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::lens {

struct RelayRuntime::Impl {
  edge::ShutdownSender shutdown;
  std::thread run_task;
  std::optional<std::string> run_error;  // written by the run task before it ends
  bool stopped = false;
};

RelayRuntime::RelayRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayRuntime::RelayRuntime(RelayRuntime&&) noexcept = default;
RelayRuntime& RelayRuntime::operator=(RelayRuntime&&) noexcept = default;

RelayRuntime::~RelayRuntime() {
  if (!impl_ || impl_->stopped) return;
  impl_->shutdown.send();
  if (impl_->run_task.joinable()) impl_->run_task.join();
}

void RelayRuntime::shutdown() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->shutdown.send();
  if (impl_->run_task.joinable()) impl_->run_task.join();
  if (impl_->run_error) {
    throw RelayError(RelayError::Kind::EdgeRuntimeTask, "edge runtime task: " + *impl_->run_error);
  }
}

namespace {

void require_sqlite(const engine::EngineParts& parts) {
  if (!parts.backend || parts.backend->kind() != store::StoreKind::kSqlite) {
    throw RelayError(RelayError::Kind::SqliteRequired,
                     "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed");
  }
}

std::shared_ptr<const records::LocalSigner> load_relay_signer(const std::string& key_id,
                                                              const std::string& seed_dir) {
  const std::filesystem::path dir(seed_dir);
  try {
    const std::filesystem::path pqc = dir / "ml_dsa_65.seed";
    const bool with_pqc = std::filesystem::exists(pqc);
    keyring::LocalSeedSigners seeds = keyring::load_local_seed(
        key_id, dir / "ed25519.seed",
        with_pqc ? std::optional<std::string>(key_id + "-pqc") : std::nullopt,
        with_pqc ? std::optional<std::filesystem::path>(pqc) : std::nullopt);
    return records::LocalSigner::from_hardware(
        key_id, with_pqc ? std::optional<std::string>(key_id + "-pqc") : std::nullopt,
        std::move(seeds.classical), std::move(seeds.pqc));
  } catch (const keyring::KeyringError& e) {
    // The loader's own text ("reading Ed25519 local seed from {path}: {cause}", the length
    // refusals), without the error kind's display prefix.
    throw RelayError(RelayError::Kind::LoadRelaySigner,
                     "load relay signer: load_local_seed: " +
                         (e.field().empty() ? std::string(e.what()) : e.field()));
  } catch (const base::Error& e) {
    throw RelayError(RelayError::Kind::LoadRelaySigner,
                     std::string("load relay signer: load_local_seed: ") + e.what());
  }
}

// The edge over the engine's store with `transport` as its one transport, the handler attached
// and the run loop started.
RelayRuntime run_relay(const std::shared_ptr<const engine::EngineHandle>& engine,
                       std::shared_ptr<const records::LocalSigner> signer,
                       std::shared_ptr<edge::EdgeTransport> transport) {
  const engine::EngineParts& parts = engine->parts();
  std::optional<edge::Edge> built;
  try {
    built = edge::EdgeBuilder()
                .config(edge::EdgeConfig::defaults())
                .directory(engine_directory(*engine))
                .outbound_queue(parts.backend->outbound_queue())
                .local_signer(std::move(signer))
                .transport(std::move(transport))
                .build();
  } catch (const base::Error& e) {
    throw RelayError(RelayError::Kind::EdgeFailed, std::string("edge: ") + e.what());
  }
  attach_trace_batch_handler(engine, *built);

  auto impl = std::make_unique<RelayRuntime::Impl>();
  RelayRuntime::Impl* state = impl.get();
  edge::ShutdownReceiver receiver = impl->shutdown.subscribe();
  // The run task owns the edge and a runtime share of its own for as long as it runs.
  impl->run_task = std::thread([edge = std::move(*built), receiver = std::move(receiver),
                                hold = engine->runtime_share(), state]() mutable {
    try {
      edge::run_edge(edge, receiver, *hold.get());
    } catch (const std::exception& e) {
      state->run_error = e.what();
    }
  });
  return RelayRuntime(std::move(impl));
}

}  // namespace

RelayRuntime start_relay(std::shared_ptr<const engine::EngineHandle> engine,
                         const RelaySettings& settings) {
  require_sqlite(engine->parts());
  std::shared_ptr<const records::LocalSigner> signer =
      load_relay_signer(settings.key_id, settings.seed_dir);
  if (!settings.transport) {
    throw RelayError(RelayError::Kind::EdgeTransport, "edge transport: no transport given");
  }
  return run_relay(engine, std::move(signer), settings.transport);
}

MeshRelay start_mesh_relay(std::shared_ptr<const engine::EngineHandle> engine,
                           const MeshRelaySettings& settings) {
  require_sqlite(engine->parts());
  std::shared_ptr<const records::LocalSigner> signer =
      load_relay_signer(settings.key_id, settings.seed_dir);
  edge::transport::MeshTransportConfig config;
  config.storage_dir = settings.identity_path;
  config.federation_key_id = settings.key_id;
  bravindle::interfaces::InterfaceConfig server;
  server.name = "tcp-server-" + settings.listen_ip + ":" + std::to_string(settings.listen_port);
  server.type = "TCPServerInterface";
  server.listen_ip = settings.listen_ip;
  server.listen_port = settings.listen_port;
  config.interfaces.push_back(std::move(server));
  for (const auto& [host, port] : settings.bootstrap_peers) {
    bravindle::interfaces::InterfaceConfig client;
    client.name = "tcp-client-" + host + ":" + std::to_string(port);
    client.type = "TCPClientInterface";
    client.target_host = host;
    client.target_port = port;
    config.interfaces.push_back(std::move(client));
  }
  std::shared_ptr<edge::transport::MeshTransport> mesh;
  try {
    mesh = std::make_shared<edge::transport::MeshTransport>(std::move(config));
  } catch (const std::exception& e) {
    throw RelayError(RelayError::Kind::EdgeTransport, std::string("edge transport: ") + e.what());
  }
  MeshRelay out{RelayRuntime(nullptr), {}, {}, mesh->destination()};
  const std::array<std::uint8_t, 64>& keys = mesh->transport_public_keys();
  std::copy(keys.begin(), keys.begin() + 32, out.x25519_public.begin());
  std::copy(keys.begin() + 32, keys.end(), out.ed25519_public.begin());
  out.runtime = run_relay(engine, std::move(signer), mesh);
  return out;
}

}  // namespace fenra::lens
