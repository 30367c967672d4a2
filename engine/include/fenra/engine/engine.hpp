#pragma once

// The process's one persistence engine and the handles on it, with no interpreter in sight: the
// Python surface (and any other host) converts its arguments into an EngineConfig, calls in
// here with its own lock released, and converts EngineError and the neighbours' errors at its
// boundary.
//
// Ownership: the process-wide slot (ENGINE_SINGLETON) holds at most one EngineCell. Every
// EngineHandle shares the cell's parts (backend, signers, closed flag, consumer registry) and
// holds a counted share of the runtime of its own; the runtime ends when the last share goes,
// always on a teardown thread. Lock order: a handle's consumer registry, then ENGINE_SINGLETON,
// then one lock of the cell at a time. No lock is held while a method body runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/engine/cache_settings.hpp"
#include "fenra/engine/disk_pressure.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
class MlDsa65SoftwareSigner;
struct StorageDescriptor;
}  // namespace fenra::keyring
namespace fenra::store {
class Backend;
}

namespace fenra::engine::cache {
class ReadCache;
}

namespace fenra::engine {

// Failures of the engine's own rules. The host maps kinds to its classes: kConfigMismatch,
// kClosed, kUsedAcrossFork to the module's exceptions of those names, kInvalidArgument to a
// value error, kEnvironment and kCellMissing to a runtime error, kInternal to the internal
// failure of its boundary, kInterrupted to the interruption it asked for (KeyboardInterrupt).
class EngineError : public base::Error {
 public:
  enum class Kind {
    kConfigMismatch,
    kClosed,
    kUsedAcrossFork,
    kInvalidArgument,
    kEnvironment,
    kCellMissing,
    kInternal,
    kInterrupted,
  };
  EngineError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  static EngineError config_mismatch();
  static EngineError closed();
  static EngineError used_across_fork(std::int32_t constructing_pid, std::int32_t current_pid);
  static EngineError cell_missing();
  static EngineError runtime_retired();
  // A construction whose stop was requested while it waited: "engine construction interrupted".
  static EngineError interrupted();

 private:
  Kind kind_;
};

// The text of a call that reaches the runtime through a handle whose share was given up.
extern const char* const kRuntimeRetiredMessage;

// ---- runtime holds and teardown ----------------------------------------------------------------

// A counted share of one Runtime. Holders: the engine cell, every handle, every call in
// progress. Releasing the last share hands the runtime to a teardown thread; it is never shut
// down on the releasing thread. In a process other than the one that built it (a forked
// child, whose copy has no threads) the runtime is left alone instead.
class RuntimeHold {
 public:
  RuntimeHold() = default;
  static RuntimeHold adopt(std::unique_ptr<Runtime> runtime);
  RuntimeHold(RuntimeHold&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
  RuntimeHold& operator=(RuntimeHold&& other) noexcept;
  RuntimeHold(const RuntimeHold&) = delete;
  RuntimeHold& operator=(const RuntimeHold&) = delete;
  ~RuntimeHold() { release(nullptr); }

  // A new share of the same runtime; empty when this one is.
  RuntimeHold clone() const;
  explicit operator bool() const noexcept { return share_ != nullptr; }
  // The runtime; null when empty.
  Runtime* get() const noexcept;
  // Current number of shares (0 when empty).
  std::size_t holders() const noexcept;

  // release_runtime_hold: empties this hold. `payload` is dropped together with the runtime
  // when this was the last share (on the teardown thread), else here, before the share is
  // given back.
  void release(std::shared_ptr<void> payload) noexcept;

  struct Share;

 private:
  explicit RuntimeHold(Share* share) : share_(share) {}
  Share* share_ = nullptr;
};

// Counts one teardown in flight and drops `payload` on a new thread ("fenra-persist-teardown";
// the kernel keeps its first 15 bytes), then counts it finished and wakes the waiters. On a
// teardown thread the payload is dropped in place. Never throws; never waits.
void hand_off_engine_teardown(std::shared_ptr<void> payload) noexcept;
std::size_t teardowns_in_flight();
// True once nothing is in flight (at once when nothing is), false when `timeout` passed first.
// `poll`, when given, runs between slices of at most 50 ms of the wait, with no lock held; a
// host checks its interrupts there and throws to abandon the wait.
bool wait_for_teardowns(std::chrono::duration<double> timeout,
                        const std::function<void()>& poll = {});

// ---- configuration ----------------------------------------------------------------------------

struct EngineConfig {
  std::string dsn;
  std::string signing_key_id;
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  std::optional<std::string> identity_dir;
  std::optional<std::string> keystore_alias;
  bool create_identity_if_missing = false;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  // Built as the node server's engine (its Ed25519 key held by the node's signer) rather than
  // the embedding host's: the boot emission phase then reports itself "at boot", the host's
  // engine "at init".
  bool node_server_boot = false;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
  // The refusal text of a bad disk-pressure argument, read by the host while it converted the
  // arguments; raised (kInvalidArgument) only when a new engine is built, before anything is.
  std::optional<std::string> disk_pressure_refusal;
  // The disk-pressure overrides the host was given; with none, a monitor is installed only when
  // a FENRA_PERSIST_DISK_ variable is set.
  std::optional<DiskPressureOverrides> disk_pressure;

  // Ends the construction's waits (ENGINE_SINGLETON, the bootstrap lock, signer retries) with
  // EngineError::interrupted(): a host turns Ctrl-C into a stop request. Never set: no stop.
  std::stop_token stop;

  // The key store's directory: the platform signer's key files and the bootstrap lock beside
  // them. None: the keyring's default key directory, and the lock in FENRA_DATA_DIR (else
  // /tmp). A node server passes a directory of its home, so that its key is its own.
  std::optional<std::string> key_dir;
  // open_platform_signer(alias); empty: the keyring's platform signer for this machine (in
  // key_dir when set).
  std::function<std::unique_ptr<keyring::HardwareSigner>(std::string_view alias)>
      open_platform_signer;
  // The pauses between the platform signer's four attempts.
  std::chrono::milliseconds retry_delays[3] = {std::chrono::milliseconds(200),
                                               std::chrono::milliseconds(500),
                                               std::chrono::milliseconds(1000)};
};

// "dsn=" dsn NUL "sk=" signing_key_id NUL "lk=" local_key_id NUL "lpk=" local_pqc_key_id.
std::string config_fingerprint(const EngineConfig& config);

enum class StoreScheme { kPostgres, kSqlite };
struct StoreTarget {
  StoreScheme scheme;
  bool in_memory = false;
};
// The scheme dispatch of a connection string; EngineError kInvalidArgument for any other.
StoreTarget store_target(std::string_view dsn);

// ---- the engine -------------------------------------------------------------------------------

// What every handle of one engine shares. Set at construction and never reassigned, except
// behind the locks named below.
struct EngineParts {
  std::shared_ptr<std::atomic<bool>> closed;
  // The store the connection string names, opened once (store::open).
  std::shared_ptr<store::Backend> backend;
  std::shared_ptr<const keyring::HardwareSigner> key_store;
  std::shared_ptr<const records::LocalSigner> local_signer;
  // The signing key id the engine was built with (config.signing_key_id): the key store's.
  std::string signing_key_id;
  // Its directory is the one over the backend above, set at construction.
  EngineServices services;
  std::int32_t constructing_pid = 0;
  // The disk-pressure monitor, shared with the poll loop in the cell's monitor slot; null when
  // none was installed.
  std::shared_ptr<const federation::audience::DiskPressureMonitor> disk_pressure;

  // The consumer registry: attached consumer names and what they registered with. close()
  // reads it, and sets the closed flag, under its mutex.
  struct Consumer {
    std::vector<std::string> substrates;  // known families, ascending bytes, no duplicates
    base::Instant registered_at;          // the latest registration of the name
  };
  struct Consumers {
    std::mutex mutex;  // guards names
    std::map<std::string, Consumer> names;
  };
  std::shared_ptr<Consumers> consumers;

  // The change feed's subscriptions, in ascending id order. A callback is the host's object,
  // opaque here; its holder drops the host's reference when the last share goes.
  struct Subscription {
    std::string substrate;
    std::shared_ptr<void> callback;
  };
  struct Subscriptions {
    std::mutex mutex;  // guards next_id and entries
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Subscription> entries;
  };
  std::shared_ptr<Subscriptions> subscriptions = std::make_shared<Subscriptions>();

  // The replication configuration the cache settings gave (its budget governs the blob cache).
  struct Replication {
    mutable std::shared_mutex mutex;  // guards config; replaced whole by its setters
    ReplicationConfig config;
  };
  std::shared_ptr<Replication> replication;

  // The read caches, one per cached query kind so that neither kind's entries count against
  // the other's bounds: the repository statistics and the scoring-factor aggregates. Made
  // empty at every open, dropped with the engine (so an answer never outlives the store it was
  // read from).
  std::shared_ptr<cache::ReadCache> repository_statistics_cache;
  std::shared_ptr<cache::ReadCache> scoring_cache;
};

// A background task started with the engine: how to ask it to stop. Dropping the slot's
// content does not wait for the task.
struct BackgroundTask {
  std::function<void()> stop;
};

// Replaces what `slot` holds, under `lock`: the previous content (if any) is dropped before the
// new one is stored, both with the lock held, so a reader of the slot sees one or the other.
template <typename T>
void set_shared_slot(std::mutex& lock, std::optional<T>& slot, std::optional<T> value) {
  std::lock_guard guard(lock);
  slot.reset();
  slot = std::move(value);
}

// The value parked in ENGINE_SINGLETON.
struct EngineCell {
  std::string fingerprint;
  std::shared_ptr<const EngineParts> parts;
  RuntimeHold runtime;
  std::mutex sweeper_mutex;  // guards sweeper
  std::optional<BackgroundTask> sweeper;
  std::mutex monitor_mutex;  // guards monitor
  std::optional<BackgroundTask> monitor;
};

enum class CloseResult { kDrained, kTimedOut, kDeferred, kNoEngine };
std::string_view close_result_token(CloseResult result) noexcept;

// The storage kinds a host reports for a key store.
std::string_view keyring_storage_kind(const keyring::StorageDescriptor& descriptor) noexcept;
// The key's file or wrapped envelope path; none for every other kind.
std::optional<std::string> keyring_path(const keyring::StorageDescriptor& descriptor);

class EngineHandle {
 public:
  // Construction: a handle on the live engine when its fingerprint equals `config`'s, else
  // EngineError kConfigMismatch; a new engine when the slot is empty or closed. Blocks (store
  // open, bootstrap lock, signer retries): call it with every host lock released.
  static EngineHandle open(const EngineConfig& config);
  // The part of open() that never waits: a handle on the live engine when the fingerprints are
  // equal, EngineError kConfigMismatch when they differ; nothing when a new engine must be
  // built or another construction holds ENGINE_SINGLETON right now.
  static std::optional<EngineHandle> try_attach(const EngineConfig& config);
  // current_engine: a handle on the live engine whatever configuration built it, for a host
  // that folds onto the engine its process already runs; nothing when none is open. Waits for a
  // construction in progress to finish.
  static std::optional<EngineHandle> current();

  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) noexcept = default;
  ~EngineHandle();

  // Throws EngineError kClosed, then kUsedAcrossFork.
  void ensure_usable() const;
  // engine_handle(): after ensure_usable, a new handle with a share of its own.
  EngineHandle share() const;

  // The method frame's body: a second runtime share for the call, `fn` run to completion on the
  // blocking pool, the share released whatever the outcome. Throws EngineError kInternal with
  // the retired-runtime text when this handle gave its share up.
  template <typename F>
  auto run(F&& fn) const -> std::invoke_result_t<F&> {
    RuntimeHold call = hold_.clone();
    if (!call) throw EngineError::runtime_retired();
    return call.get()->block_on(std::forward<F>(fn));
  }

  // A detached task: `fn` queued on the blocking pool with a runtime share of its own, which
  // keeps the runtime alive until `fn` has ended (and, when it is the last, goes to teardown).
  // Nothing waits for or cancels it. Throws as run() does when this handle gave its share up.
  void spawn_detached(std::function<void()> fn) const {
    auto task = std::make_shared<RuntimeHold>(hold_.clone());
    if (!*task) throw EngineError::runtime_retired();
    Runtime* runtime = task->get();
    runtime->spawn_blocking([task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // the work's own shares go before the runtime's
      task->release(nullptr);
    });
  }

  // close(force): EngineError kInvalidArgument-free; throws the consumers refusal
  // (kEnvironment) when consumers remain and force is false. Hands the cell to teardown.
  void close(bool force);
  // close_blocking(timeout, force).
  // close_blocking(timeout, force); `poll` as wait_for_teardowns takes it.
  CloseResult close_blocking(std::chrono::duration<double> timeout, bool force,
                             const std::function<void()>& poll = {});

  // The live engine's declared self key id (live-engine family: kCellMissing without a cell).
  std::optional<std::string> self_key_id() const;
  // Declares this node's own federation key id on the live engine's store (none clears it),
  // which switches the store's peer de-admission gate on (off). Stored as given.
  void set_self_key_id(std::optional<std::string_view> key_id) const;
  // The trust-score admission threshold of the live engine, clamped into 0.0..1.0; every other
  // field of the replication configuration stays as it was.
  void set_trust_threshold(double threshold) const;
  // The monitoring read: polls the installed monitor now; without one, inactive at tier normal.
  DiskPressureReading disk_pressure() const;

  const EngineParts& parts() const noexcept { return *parts_; }
  bool has_runtime() const noexcept { return static_cast<bool>(hold_); }
  // A new counted share of this handle's runtime (empty once the handle gave its own up): what
  // the executor and runtime-handle capsules hold, so the runtime outlives the engine for them.
  RuntimeHold runtime_share() const { return hold_.clone(); }

 private:
  EngineHandle(std::shared_ptr<const EngineParts> parts, RuntimeHold hold)
      : parts_(std::move(parts)), hold_(std::move(hold)) {}
  std::shared_ptr<EngineCell> close_procedure(std::string_view caller, bool force);

  std::shared_ptr<const EngineParts> parts_;
  RuntimeHold hold_;
};

// reset_engine(timeout): closes and removes whatever engine is parked, without a handle.
CloseResult reset_engine(std::chrono::duration<double> timeout,
                         const std::function<void()>& poll = {});

// A timeout argument as the waits take it: not above zero (or NaN) means no wait; at most an
// hour.
std::chrono::duration<double> clamp_timeout(double seconds) noexcept;

// ---- the post-quantum seed loader ----------------------------------------------------------

// The node's ML-DSA-65 signer from a seed file, with the file's path as given.
struct PqcSeedSigner {
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> signer;
  std::string path;
};
// Throws KeyringError: OperationFailed "reading ML-DSA-65 seed from {path}: {io error}",
// InvalidKey "ML-DSA-65 seed must be 32 bytes, got {n}" or the refusal of the derivation.
PqcSeedSigner load_pqc_seed_signer(const std::string& path, std::string key_id);

}  // namespace fenra::engine
