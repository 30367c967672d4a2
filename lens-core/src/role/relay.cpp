// A relay edge of the lens's own: built over the engine's SQLite store (its federation
// directory and outbound queue) with the relay signer from its seed directory, the trace batch
// handler attached, and the edge's run loop on a thread of its own until shutdown.

#include "fenra/lens/relay.hpp"

#include <filesystem>
#include <thread>

#include "fenra/edge/channels.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/local_seed.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"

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

RelayRuntime start_relay(std::shared_ptr<const engine::EngineHandle> engine,
                         const RelaySettings& settings) {
  const engine::EngineParts& parts = engine->parts();
  if (!parts.sqlite) {
    throw RelayError(RelayError::Kind::SqliteRequired,
                     "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed");
  }
  const std::filesystem::path dir(settings.seed_dir);
  std::shared_ptr<const records::LocalSigner> signer;
  try {
    const std::filesystem::path pqc = dir / "ml_dsa_65.seed";
    const bool with_pqc = std::filesystem::exists(pqc);
    keyring::LocalSeedSigners seeds = keyring::load_local_seed(
        settings.key_id, dir / "ed25519.seed",
        with_pqc ? std::optional<std::string>(settings.key_id + "-pqc") : std::nullopt,
        with_pqc ? std::optional<std::filesystem::path>(pqc) : std::nullopt);
    signer = records::LocalSigner::from_hardware(
        settings.key_id,
        with_pqc ? std::optional<std::string>(settings.key_id + "-pqc") : std::nullopt,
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
  if (!settings.transport) {
    throw RelayError(RelayError::Kind::EdgeTransport, "edge transport: no transport given");
  }
  std::optional<edge::Edge> built;
  try {
    built = edge::EdgeBuilder()
                .config(edge::EdgeConfig::defaults())
                .directory(engine_directory(*engine))
                .outbound_queue(
                    std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(parts.sqlite))
                .local_signer(signer)
                .transport(settings.transport)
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

}  // namespace fenra::lens
