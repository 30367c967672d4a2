#pragma once

// The key-grant emitter: the replication runtime's long-lived task that keeps the engine's
// key-grant emission ledger drained. A node that seals content owes every entitled reader a
// KeyGrant set; the engine records per axis (community key epoch, authored blob, stream key
// epoch) when its grants last changed and when a set was last emitted. The emitter asks the
// engine to emit every dirty set once at start, again shortly after every key-grant wake and
// again on a backstop tick, so a crash between a key change and its emission, or a failed
// emission, is repaired without an operator.
//
// The emitter owns no data: key handling, signing, storing and the ledger's watermarks are the
// engine's (KeyGrantEmission below). It decides when to run a pass, which pass, and reports it.
//
// Threads: the task runs on a thread of its own and calls the engine's synchronous operations
// there. The wake may be raised from any thread. A pass in progress is never interrupted: the
// shutdown signal and an abort are looked at only between passes and while the task waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/edge/channels.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::base {
struct Instant;
}
namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::federation {
class BlobStorage;
}

namespace fenra::edge::replication {

// The two passes, logged in the field `pass` by these names.
enum class SweepMode : std::uint8_t {
  Sweep,      // minter sentinel, this node's key id, member catch-up, device re-wrap walk,
              // dirty sets
  DirtyOnly,  // this node's key id, member catch-up, dirty sets
};
std::string_view sweep_mode_name(SweepMode pass) noexcept;

// What the passes call, in the order they call it. Every operation blocks its caller and
// reports failure by throwing std::exception, whose text the pass reports.
class KeyGrantEmission {
 public:
  virtual ~KeyGrantEmission() = default;
  // Replaces the placeholder minter of older community key rows by this node's key id.
  virtual void resolve_minter_sentinel() const = 0;
  // This node's federation key id, derived from the engine's signer.
  virtual std::string federation_key_id_of() const = 0;
  // Wraps the current epoch of every community this node mints to the member devices that hold
  // no grant on it: members this node learnt of after it sealed. The new grants make those
  // epochs dirty.
  virtual void grant_current_epochs_to_unkeyed_members(const std::string& node_key_id) const = 0;
  // Re-wraps this node's retained epochs to every member device that lacks them, in every room.
  // The new grants make those epochs dirty.
  virtual void rewrap_own_epochs_to_member_devices(const std::string& node_key_id,
                                                   const base::Instant& now) const = 0;
  // The axes whose sets `node_key_id` owes and has not carried since their newest grant.
  virtual std::vector<federation::key_grants::KeyGrantAxis> list_key_grant_dirty(
      const std::string& node_key_id) const = 0;
  // Emits the axis's set and marks it emitted: `Emitted` with the store's outcome for the set.
  // Any other outcome emitted nothing and leaves the axis owed (`Deferred` when this node holds
  // no wrap for it).
  virtual records::KeyGrantEmitOutcome emit_key_grant(
      const federation::key_grants::KeyGrantAxis& axis) const = 0;
};

// The engine's emission over its own blob storage (SQLite or PostgreSQL) and signer; it keeps
// a share of the engine for its life. Null when the engine has no blob storage: such a node
// seals nothing and runs no emitter.
std::shared_ptr<const KeyGrantEmission> engine_key_grant_emission(
    const engine::EngineHandle& engine);
// The same over given parts: the engine's services (directory, signers), its blob storage and
// the resolution of its minter sentinel (empty: nothing to resolve).
std::shared_ptr<const KeyGrantEmission> engine_key_grant_emission(
    engine::EngineServices services, std::shared_ptr<const federation::BlobStorage> storage,
    std::function<void()> resolve_minter_sentinel);

// The number of sets a pass emitted, or the one text of its failure.
using EmissionPassResult = std::variant<std::uint64_t, std::string>;

// One pass of `pass` to completion. A failing catch-up or re-wrap walk is logged (WARN, target
// fenra_persist::engine) and the pass goes on; any other failure ends the pass, and the axes
// after a failing emission are left for the next pass. Never throws.
EmissionPassResult run_emission_pass(const KeyGrantEmission& emission, SweepMode pass);

// The notification a key change raises: it holds at most one pending wake, so the wakes raised
// while the emitter is busy or debouncing yield one pass. Threads: any.
class KeyGrantWake {
 public:
  void notify();
  // Takes the pending wake without waiting; false when none was pending.
  bool try_take();

  // For the emitter's waits: blocks until `stop()` answers true, `deadline` passes or, with
  // `until_wake`, a wake is pending (it is not taken). `stop` is read under the wake's lock;
  // whoever changes what it reads calls interrupt() afterwards, so that no change is missed.
  void wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                  bool until_wake);
  bool pending() const;
  void interrupt();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;  // guarded by mutex_
};

struct KeyGrantEmitterConfig {
  std::shared_ptr<const KeyGrantEmission> emission;  // none: no emitter is started
  std::shared_ptr<KeyGrantWake> wake;                // required with an emission
  std::chrono::nanoseconds debounce = std::chrono::milliseconds(250);
  // The backstop period (the runtime's round cadence); raised to 100 ms when shorter.
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // Called on the task's thread after a pass that emitted at least one set, so the sets leave
  // now rather than at the next round; none: they wait for the rounds' own cadence.
  std::function<void()> on_emitted{};
};

// The backstop period a configured one gives: at least 100 ms.
std::chrono::nanoseconds key_grant_emitter_period(std::chrono::nanoseconds configured) noexcept;

// The running emitter, owned by the replication runtime. Dropping it aborts and joins the task.
class KeyGrantEmitterTask {
 public:
  ~KeyGrantEmitterTask();
  KeyGrantEmitterTask(const KeyGrantEmitterTask&) = delete;
  KeyGrantEmitterTask& operator=(const KeyGrantEmitterTask&) = delete;

  // Waits for the task to end (after the shutdown signal, or after abort()).
  void join();
  // Ends the task at its next wait; a pass in progress completes and is reported first.
  void abort();
  bool finished() const;

  // What the task's thread shares with its handle.
  struct Shared;

 private:
  friend std::unique_ptr<KeyGrantEmitterTask> start_key_grant_emitter(KeyGrantEmitterConfig,
                                                                      ShutdownReceiver);
  KeyGrantEmitterTask(std::shared_ptr<Shared> shared, std::thread thread);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::mutex join_mutex_;  // serialises join() callers over thread_
};

// Spawns the emitter; its first pass, a Sweep, runs at once. Null, and nothing started, when
// the config has no emission (no blob storage). Throws base::Error when an emission comes
// without a wake.
std::unique_ptr<KeyGrantEmitterTask> start_key_grant_emitter(KeyGrantEmitterConfig config,
                                                             ShutdownReceiver shutdown);

}  // namespace fenra::edge::replication
