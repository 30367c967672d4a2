// The engine's process slot, construction and end of life.

#include "fenra/engine/engine.hpp"

#include <unistd.h>

#include <cmath>
#include <variant>

#include "boot_key_grants.hpp"
#include "construction_checks.hpp"
#include "eviction/engine_sweeper.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/live_dsn.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/storage_descriptor.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/backend.hpp"
#include "signer_setup.hpp"
#include "startup_tasks.hpp"

namespace fenra::engine {

const char* const kRuntimeRetiredMessage =
    "fenra-persist (#572): Engine handle's runtime was retired by close_blocking()";

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

// ENGINE_SINGLETON. Never destroyed: handles may outlive static destruction at exit.
struct Singleton {
  // Guards cell. Timed, so that a construction waiting for another one can see its stop request.
  std::timed_mutex mutex;
  std::shared_ptr<EngineCell> cell;
};
Singleton& singleton() {
  static auto* instance = new Singleton;
  return *instance;
}

std::int32_t current_pid() { return static_cast<std::int32_t>(::getpid()); }

bool is_open(const std::shared_ptr<EngineCell>& cell) {
  return cell && !cell->parts->closed->load(std::memory_order_acquire);
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------

EngineError EngineError::config_mismatch() {
  return {Kind::kConfigMismatch,
          "Engine already constructed in this process with a different config (DSN / "
          "signing-key-id). A process hosts exactly one persist engine \u2014 attach to the "
          "existing one, or close() it before constructing a differently-configured engine."};
}

EngineError EngineError::closed() {
  return {Kind::kClosed, "engine has been closed \u2014 construct a new Engine(...)"};
}

EngineError EngineError::used_across_fork(std::int32_t constructing_pid, std::int32_t current) {
  return {Kind::kUsedAcrossFork,
          "engine was constructed in pid " + std::to_string(constructing_pid) +
              " but used in pid " + std::to_string(current) +
              " \u2014 the engine's asynchronous runtime and its worker threads do not survive "
              "fork(); construct the Engine after all forking is done, or set the process "
              "multiprocessing start method to 'spawn'"};
}

EngineError EngineError::cell_missing() { return {Kind::kCellMissing, "engine cell missing"}; }

EngineError EngineError::runtime_retired() { return {Kind::kInternal, kRuntimeRetiredMessage}; }

EngineError EngineError::interrupted() {
  return {Kind::kInterrupted, "engine construction interrupted"};
}

// ---- configuration ----------------------------------------------------------------------------

std::string config_fingerprint(const EngineConfig& config) {
  std::string out;
  out.append("dsn=").append(config.dsn).push_back('\0');
  out.append("sk=").append(config.signing_key_id).push_back('\0');
  out.append("lk=").append(config.local_key_id.value_or("")).push_back('\0');
  out.append("lpk=").append(config.local_pqc_key_id.value_or(""));
  return out;
}

StoreTarget store_target(std::string_view dsn) {
  if (const std::optional<store::RecognizedDsn> recognized = store::recognize_dsn(dsn)) {
    switch (recognized->form) {
      case store::DsnForm::kPostgres:
        return {StoreScheme::kPostgres, false};
      case store::DsnForm::kSqliteMemory:
        return {StoreScheme::kSqlite, true};
      case store::DsnForm::kSqliteFile:
        return {StoreScheme::kSqlite, false};
    }
  }
  throw EngineError(
      EngineError::Kind::kInvalidArgument,
      "unrecognized dsn scheme: " + base::quoted_debug(dsn, base::DebugEscapes::kUnicodeControls) +
          " (expected `postgresql://\u2026`, `postgres://\u2026`, `sqlite:///\u2026`, "
          "or `sqlite::memory:`)");
}

std::chrono::duration<double> clamp_timeout(double seconds) noexcept {
  if (!(seconds > 0.0)) return std::chrono::duration<double>(0.0);
  return std::chrono::duration<double>(std::min(seconds, 3600.0));
}

std::string_view close_result_token(CloseResult result) noexcept {
  switch (result) {
    case CloseResult::kDrained:
      return "drained";
    case CloseResult::kTimedOut:
      return "timed_out";
    case CloseResult::kDeferred:
      return "deferred";
    case CloseResult::kNoEngine:
      return "no_engine";
  }
  return "no_engine";
}

std::string_view keyring_storage_kind(const keyring::StorageDescriptor& descriptor) noexcept {
  using D = keyring::StorageDescriptor;
  if (const auto* hw = std::get_if<D::Hardware>(&descriptor.value)) {
    return hw->blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
  }
  if (std::holds_alternative<D::SoftwareFile>(descriptor.value)) return "software_file";
  if (const auto* os = std::get_if<D::SoftwareOsKeyring>(&descriptor.value)) {
    switch (os->scope) {
      case keyring::KeyringScope::User:
        return "software_os_keyring_user";
      case keyring::KeyringScope::System:
        return "software_os_keyring_system";
      case keyring::KeyringScope::Unknown:
        return "software_os_keyring_unknown";
    }
  }
  return "in_memory";
}

std::optional<std::string> keyring_path(const keyring::StorageDescriptor& descriptor) {
  using D = keyring::StorageDescriptor;
  if (const auto* hw = std::get_if<D::Hardware>(&descriptor.value)) {
    if (hw->blob_path) return hw->blob_path->string();
  } else if (const auto* file = std::get_if<D::SoftwareFile>(&descriptor.value)) {
    return file->path.string();
  }
  return std::nullopt;
}

// ---- construction -----------------------------------------------------------------------------

namespace {

// Before the engine serves any read: community data-key rows that an older release stamped with
// the minter sentinel take this node's key id. Rows left (no key id to give them) stop the
// construction: a minter of nobody cannot be served. Construction runs it unconditionally and
// marks the backend resolved, so the doors that read key material later can skip it.
void resolve_minter_sentinel(const store::Backend& backend, Runtime& runtime) {
  std::int64_t rows;
  try {
    rows = runtime.block_on([&] { return backend.resolve_minter_sentinel(); });
  } catch (const store::StoreError& e) {
    throw store::EngineOpenError::store(e);
  }
  if (rows > 0) {
    base::log::info(kLogTarget, "V145 minter sentinel resolved (#848)",
                    {{"rows", rows}, {"node", backend.node_key_id().value_or("")}});
  }
}

// On the new engine only (a handle on a live one returns before any of this): the post-quantum
// fill-in when the local identity can sign ML-DSA-65 and the caller did not
// opt out, and the audit self-check always. Neither is waited for nor kept.
void start_background_checks(const EngineConfig& config,
                             const std::shared_ptr<const records::LocalSigner>& local_signer,
                             std::shared_ptr<const federation::FederationDirectory> directory,
                             std::shared_ptr<store::AuditRows> audit_rows, Runtime& runtime) {
  if (config.pqc_sweep_on_init && local_signer && local_signer->local_pqc_public_key_b64()) {
    spawn_pqc_sweep_on_init(runtime, std::move(directory), local_signer);
  }
  spawn_boot_audit_self_check(runtime, std::move(audit_rows));
}

// Steps 5 to 20 for a new engine; the caller holds ENGINE_SINGLETON. From the moment the
// runtime exists, a failure drops the construction's share through release(), so whatever was
// opened on it ends on the teardown thread.
std::shared_ptr<EngineCell> build_engine(const EngineConfig& config, std::string fingerprint) {
  // Only the schemes the engine names in its refusal; checked before anything is built.
  (void)store_target(config.dsn);
  check_construction_inputs(config);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const RuntimeError& e) {
    throw EngineError(EngineError::Kind::kEnvironment,
                      std::string("engine runtime build: ") + e.what());
  }
  RuntimeHold hold = RuntimeHold::adopt(std::move(runtime));
  auto parts = std::make_shared<EngineParts>();
  parts->repository_statistics_cache = std::make_shared<cache::ReadCache>();
  parts->scoring_cache = std::make_shared<cache::ReadCache>();
  try {
    // The node's identity before the store and the key store: its seed files are only read
    // (unless minting was asked for), so a missing or unusable seed ends the construction
    // before a database file is created or a platform key minted.
    try {
      parts->local_signer = build_local_signer(config, *hold.get());
    } catch (const records::LocalSignerError& e) {
      throw store::EngineOpenError::local_signer(std::current_exception(), e.what());
    }
    // The open (recognition, migrations, repairs, the genesis seed) runs on the blocking pool.
    // A SQLite failure is an EngineOpenError whose text names the step; a PostgreSQL one names
    // its step too and is the environment's.
    try {
      parts->backend = hold.get()->block_on([&] { return store::open(config.dsn); });
    } catch (const store::BackendOpenError& e) {
      throw EngineError(EngineError::Kind::kEnvironment, e.what());
    }

    parts->key_store = open_key_store(config);
    parts->signing_key_id = config.signing_key_id;

    // The node's key id, cached on the backend. Derived from the Ed25519 half of the local
    // identity; an engine without one (or whose key store is not Ed25519) leaves it unset.
    std::optional<std::string> node_key_id;
    if (parts->local_signer) {
      node_key_id = node_key_id_of(*parts->local_signer);
      // The one line an operator reads to learn who this node is.
      base::log::info(
          kLogTarget, "fenra-persist: node key id",
          {{"node_key_id", *node_key_id}, {"local_key_id", parts->local_signer->key_id()}});
    } else {
      try {
        node_key_id =
            hold.get()->block_on([&] { return records::federation_key_id_of(parts->key_store); });
      } catch (const base::Error&) {
        // Dropped without a message: the node key is derived lazily where it is needed.
      }
    }
    const BootPhaseWords boot_words =
        config.node_server_boot ? BootPhaseWords::kBoot : BootPhaseWords::kInit;
    store::Backend& backend = *parts->backend;
    if (node_key_id) backend.set_node_key_id(*node_key_id);
    resolve_minter_sentinel(backend, *hold.get());
    // The boot emission phase: whatever key grant sets a previous run left owed.
    emit_pending_key_grants_at_boot(backend, parts->local_signer, parts->key_store, *hold.get(),
                                    boot_words);
    // The one directory over the backend every procedure of this engine reads and writes.
    parts->services.directory = backend.directory();
    start_background_checks(config, parts->local_signer, parts->services.directory,
                            backend.audit_rows(), *hold.get());
  } catch (...) {
    parts.reset();
    hold.release(nullptr);
    throw;
  }

  parts->closed = std::make_shared<std::atomic<bool>>(false);
  parts->consumers = std::make_shared<EngineParts::Consumers>();
  parts->constructing_pid = current_pid();
  parts->replication = std::make_shared<EngineParts::Replication>();
  // Checked before anything was built (check_construction_inputs); read again here, as the
  // environment stands now.
  parts->replication->config = resolve_replication_config(config);
  parts->services.local_signer = parts->local_signer;
  parts->services.classical_signer = parts->key_store;

  auto cell = std::make_shared<EngineCell>();
  try {
    // The eviction sweeper, only over a finite budget. Its loop lives as long as the engine:
    // close fires its stop signal through the cell's sweeper slot.
    if (config.replication_sweeper_enabled) {
      set_shared_slot(cell->sweeper_mutex, cell->sweeper,
                      eviction::start_engine_sweeper(*hold.get(), *parts,
                                                     parts->replication->config));
    }
    // Installed (and polled once) only when overrides were given or a FENRA_PERSIST_DISK_
    // variable is set. Its poll loop lives as long as the engine: close gives it the shutdown
    // signal through the cell's monitor slot and lets it end on its own.
    parts->disk_pressure = install_disk_pressure_monitor(config.disk_pressure);
    if (parts->disk_pressure) {
      DiskPressurePollLoop loop = spawn_poll_loop(*hold.get(), parts->disk_pressure);
      set_shared_slot(cell->monitor_mutex, cell->monitor,
                      std::optional<BackgroundTask>(BackgroundTask{[loop] { loop.shutdown(); }}));
    }
  } catch (...) {
    if (cell->sweeper && cell->sweeper->stop) cell->sweeper->stop();
    parts.reset();
    hold.release(nullptr);
    throw;
  }
  cell->fingerprint = std::move(fingerprint);
  cell->parts = std::move(parts);
  cell->runtime = std::move(hold);
  return cell;
}

}  // namespace

std::optional<EngineHandle> EngineHandle::try_attach(const EngineConfig& config) {
  Singleton& s = singleton();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !is_open(s.cell)) return std::nullopt;
  if (s.cell->fingerprint != config_fingerprint(config)) throw EngineError::config_mismatch();
  return EngineHandle(s.cell->parts, s.cell->runtime.clone());
}

std::optional<EngineHandle> EngineHandle::current() {
  Singleton& s = singleton();
  std::lock_guard lock(s.mutex);
  if (!is_open(s.cell)) return std::nullopt;
  return EngineHandle(s.cell->parts, s.cell->runtime.clone());
}

EngineHandle EngineHandle::open(const EngineConfig& config) {
  std::string fingerprint = config_fingerprint(config);
  Singleton& s = singleton();
  std::unique_lock lock(s.mutex, std::defer_lock);
  // Another construction may hold the slot for long (a store or a lock it waits for): wait in
  // slices, so that a stop request ends this wait. The slices end on the system clock: a timed
  // lock on the steady clock is a call ThreadSanitizer does not follow (pthread_mutex_clocklock),
  // so it took each later unlock for the unlock of a mutex nobody held.
  while (!lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(50))) {
    if (config.stop.stop_requested()) throw EngineError::interrupted();
  }
  if (is_open(s.cell)) {
    if (s.cell->fingerprint != fingerprint) throw EngineError::config_mismatch();
    return EngineHandle(s.cell->parts, s.cell->runtime.clone());
  }
  std::shared_ptr<EngineCell> cell = build_engine(config, std::move(fingerprint));
  EngineHandle handle(cell->parts, cell->runtime.clone());
  std::shared_ptr<EngineCell> replaced = std::exchange(s.cell, std::move(cell));
  // A closed cell still here was handed nowhere; it ends with its last share.
  replaced.reset();
  return handle;
}

EngineHandle::~EngineHandle() {
  if (!parts_) return;
  // The backend share goes with the runtime when this was its last share, so connections close
  // on the teardown thread rather than on the host's.
  hold_.release(std::shared_ptr<void>(parts_->backend));
}

void EngineHandle::ensure_usable() const {
  if (parts_->closed->load(std::memory_order_acquire)) throw EngineError::closed();
  const std::int32_t pid = current_pid();
  if (pid != parts_->constructing_pid) {
    throw EngineError::used_across_fork(parts_->constructing_pid, pid);
  }
}

EngineHandle EngineHandle::share() const {
  ensure_usable();
  return EngineHandle(parts_, hold_.clone());
}

namespace {

// The parts of the engine in the process slot, for the calls that act on the live engine rather
// than on a handle's own parts.
std::shared_ptr<const EngineParts> live_parts(const EngineParts& own) {
  Singleton& s = singleton();
  std::lock_guard lock(s.mutex);
  if (!s.cell) {
    // A close on another thread can take the cell between the caller's usability check and this
    // lock: the caller then meets a closed engine, not a missing one.
    if (own.closed->load(std::memory_order_acquire)) throw EngineError::closed();
    throw EngineError::cell_missing();
  }
  return s.cell->parts;
}

}  // namespace

std::optional<std::string> EngineHandle::self_key_id() const {
  ensure_usable();
  return live_parts(*parts_)->backend->self_key_id();
}

void EngineHandle::set_self_key_id(std::optional<std::string_view> key_id) const {
  ensure_usable();
  live_parts(*parts_)->backend->set_self_key_id(key_id);
}

void EngineHandle::set_trust_threshold(double threshold) const {
  ensure_usable();
  const std::shared_ptr<const EngineParts> live = live_parts(*parts_);
  const double clamped = threshold < 0.0 ? 0.0 : (threshold > 1.0 ? 1.0 : threshold);
  std::unique_lock lock(live->replication->mutex);
  ReplicationConfig config = live->replication->config;
  config.trust_threshold = clamped;
  live->replication->config = std::move(config);
}

namespace {

// Takes each task out of its slot, under that slot's lock alone, and asks it to stop; the task
// ends on its own on the runtime.
void stop_background_tasks(EngineCell& cell) {
  for (auto* slot : {&cell.sweeper, &cell.monitor}) {
    std::mutex& m = slot == &cell.sweeper ? cell.sweeper_mutex : cell.monitor_mutex;
    std::optional<BackgroundTask> task;
    {
      std::lock_guard slot_lock(m);
      task = std::exchange(*slot, std::nullopt);
    }
    if (task && task->stop) task->stop();
  }
}

}  // namespace

void with_live_engine_cell(const std::function<void(EngineCell&)>& fn) {
  Singleton& s = singleton();
  std::lock_guard lock(s.mutex);
  if (!s.cell) throw EngineError::cell_missing();
  fn(*s.cell);
}

std::optional<std::string> live_engine_dsn() {
  Singleton& s = singleton();
  std::lock_guard lock(s.mutex);
  if (!is_open(s.cell)) return std::nullopt;
  // The fingerprint begins "dsn=" and the connection string, which never holds a NUL (both
  // stores refuse one), up to the NUL that ends the field.
  const std::string& fingerprint = s.cell->fingerprint;
  constexpr std::string_view kField = "dsn=";
  return fingerprint.substr(kField.size(), fingerprint.find('\0') - kField.size());
}

DiskPressureReading EngineHandle::disk_pressure() const {
  ensure_usable();
  return read_disk_pressure(parts_->disk_pressure);
}

// ---- closing ----------------------------------------------------------------------------------

std::shared_ptr<EngineCell> EngineHandle::close_procedure(std::string_view caller, bool force) {
  {
    std::lock_guard lock(parts_->consumers->mutex);
    const auto& names = parts_->consumers->names;
    if (!force && !names.empty()) {
      std::string joined;
      for (const auto& [name, unused] : names) {  // std::map: byte order
        if (!joined.empty()) joined += ", ";
        joined += name;
      }
      throw EngineError(EngineError::Kind::kEnvironment,
                        std::string(caller) + " refused \u2014 " + std::to_string(names.size()) +
                            " consumer(s) still registered: [" + joined +
                            "]. Each adapter must deregister_consumer() on teardown, or pass "
                            "force=True to close anyway.");
    }
    parts_->closed->store(true, std::memory_order_seq_cst);
  }
  Singleton& s = singleton();
  std::lock_guard lock(s.mutex);
  if (!s.cell || s.cell->parts->closed != parts_->closed) return nullptr;
  stop_background_tasks(*s.cell);
  return std::exchange(s.cell, nullptr);
}

void EngineHandle::close(bool force) {
  if (std::shared_ptr<EngineCell> cell = close_procedure("close()", force)) {
    hand_off_engine_teardown(std::move(cell));
  }
}

CloseResult EngineHandle::close_blocking(std::chrono::duration<double> timeout, bool force,
                                         const std::function<void()>& poll) {
  std::shared_ptr<EngineCell> cell = close_procedure("close_blocking()", force);
  if (!cell) return CloseResult::kNoEngine;
  const bool can_wait = cell->runtime.holders() <= 2 && cell.use_count() == 1;
  hold_.release(std::shared_ptr<void>(parts_->backend));
  hand_off_engine_teardown(std::move(cell));
  if (!can_wait) return CloseResult::kDeferred;
  return wait_for_teardowns(timeout, poll) ? CloseResult::kDrained : CloseResult::kTimedOut;
}

CloseResult reset_engine(std::chrono::duration<double> timeout, const std::function<void()>& poll) {
  std::shared_ptr<EngineCell> cell;
  {
    Singleton& s = singleton();
    std::lock_guard lock(s.mutex);
    if (s.cell) {
      s.cell->parts->closed->store(true, std::memory_order_seq_cst);
      stop_background_tasks(*s.cell);
      cell = std::exchange(s.cell, nullptr);
    }
  }
  if (!cell) return CloseResult::kNoEngine;
  const bool can_wait = cell->runtime.holders() == 1 && cell.use_count() == 1;
  hand_off_engine_teardown(std::move(cell));
  if (!can_wait) return CloseResult::kDeferred;
  return wait_for_teardowns(timeout, poll) ? CloseResult::kDrained : CloseResult::kTimedOut;
}

}  // namespace fenra::engine
