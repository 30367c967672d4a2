// The engine doors of the eviction sweeper: a sweep on demand, the eviction of one blob and of
// one actor's corpus, the usage figure, the budget change that restarts the loop, and the
// installed budget of one node.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "eviction/engine_sweeper.hpp"
#include "eviction/store_of.hpp"
#include "eviction/eviction_sweep.hpp"
#include "eviction/sweeper_loop.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine {

namespace eviction {

namespace {

// Gives callers of an engine its eviction operations and owns the restart of the background sweep
// loop. Most doors check that the handle is usable, take the store and services out of the
// engine's parts, and hand the work to engine.run. Settings are read from the live engine's cell
// under the replication mutex, so a budget change shows up in the next on-demand sweep. The
// background loop works from copied settings, so a change reaches it only by stopping it and
// starting another.
SweepParts sweep_parts_of(const EngineParts& parts) {
  return SweepParts{eviction_store_of(parts), parts.services};
}

ReplicationConfig current_config(const EngineParts& parts) {
  std::shared_lock lock(parts.replication->mutex);
  return parts.replication->config;
}

}  // namespace

std::optional<BackgroundTask> start_engine_sweeper(Runtime& runtime, const EngineParts& parts,
                                                   const ReplicationConfig& config) {
  // The loop keeps its own copy of the configuration it was started over.
  std::optional<EvictionSweeperLoop> loop = start_eviction_sweeper(
      runtime, eviction_sweeper_config(config),
      [sweep = sweep_parts_of(parts), settings = eviction_sweeper_config(config)] {
        // Both captures are held by value, so the callback does not depend on this function's
        // arguments for its settings or its store.
        return run_eviction_sweep(settings, sweep);
      });
  if (!loop) return std::nullopt;
  // The stop action carries its own copy of the loop handle, since the local optional ends with
  // this function.
  return BackgroundTask{[loop = *loop] { loop.shutdown(); }};
}

}  // namespace eviction

SweepReport sweep_evictions_once(const EngineHandle& engine) {
  engine.ensure_usable();
  ReplicationConfig config;
  // The settings are copied out first, so neither ENGINE_SINGLETON nor the replication lock is
  // held while the sweep runs.
  with_live_engine_cell([&](EngineCell& cell) { config = eviction::current_config(*cell.parts); });
  const eviction::SweepParts parts = eviction::sweep_parts_of(engine.parts());
  return engine.run(
      [&] { return eviction::run_eviction_sweep(eviction_sweeper_config(config), parts); });
}

BlobEviction evict_blob(const EngineHandle& engine, const std::array<std::uint8_t, 32>& sha256,
                        base::Instant now) {
  engine.ensure_usable();
  const eviction::SweepParts parts = eviction::sweep_parts_of(engine.parts());
  return engine.run(
      [&] { return eviction::evict_blob(*parts.store, parts.services, sha256, now); });
}

EvictActorReport evict_actor(const EngineHandle& engine, std::string_view attesting_key_id,
                             base::Instant now) {
  engine.ensure_usable();
  // Passing the parts selects the overload below, which does the work without entering engine.run
  // again.
  return engine.run([&] { return evict_actor(engine.parts(), attesting_key_id, now); });
}

EvictActorReport evict_actor(const EngineParts& parts, std::string_view attesting_key_id,
                             base::Instant now) {
  const eviction::SweepParts sweep = eviction::sweep_parts_of(parts);
  return eviction::evict_actor(*sweep.store, sweep.services, attesting_key_id, now);
}

std::uint64_t cache_usage_bytes(const EngineHandle& engine) {
  engine.ensure_usable();
  // The empty callback is there for its check alone: it throws kCellMissing when no engine is
  // parked, before any usage is read.
  with_live_engine_cell([](EngineCell&) {});
  const auto store = eviction::eviction_store_of(engine.parts());
  return engine.run([&] { return store->federation_blob_bytes(); });
}

std::uint64_t cache_budget_bytes(const EngineHandle& engine) {
  engine.ensure_usable();
  std::uint64_t budget = 0;
  with_live_engine_cell([&](EngineCell& cell) {
    const EngineParts& parts = *cell.parts;
    std::shared_lock lock(parts.replication->mutex);
    budget = parts.replication->config.storage_budget_bytes;
  });
  return budget;
}

void set_storage_budget_bytes(const EngineHandle& engine, std::uint64_t budget) {
  engine.ensure_usable();
  with_live_engine_cell([&](EngineCell& cell) {
    const EngineParts& parts = *cell.parts;
    ReplicationConfig updated;
    {
      // This scope ends before sweeper_mutex is taken, so the two locks are never held together
      // here. The copy in `updated` lets the restart use exactly the values stored.
      std::unique_lock lock(parts.replication->mutex);
      ReplicationConfig next = parts.replication->config;
      next.storage_budget_bytes = budget;
      parts.replication->config = next;
      updated = std::move(next);
    }
    // Held to the end of the callback, so stopping the old loop and filling the slot are one step
    // to others that take this mutex.
    std::lock_guard slot(cell.sweeper_mutex);
    // The exchange empties the slot before anything else can return or throw, so a stopped loop is
    // never left in it.
    if (std::optional<BackgroundTask> running = std::exchange(cell.sweeper, std::nullopt)) {
      if (running->stop) running->stop();  // the loop ends at its next wait; never awaited
    }
    // Leaves only the callback; an unbounded budget keeps the slot empty.
    if (budget == kUnboundedStorageBudget) return;
    ensure_node_key_id(parts.services, [&parts](const std::string& key_id) {
      parts.backend->set_node_key_id(key_id);
    });
    // The hold is kept in a local so that it outlasts the start call that uses the runtime.
    RuntimeHold runtime = engine.runtime_share();
    if (!runtime) throw EngineError::runtime_retired();
    cell.sweeper = eviction::start_engine_sweeper(*runtime.get(), parts, updated);
  });
}

std::optional<std::string> get_installed_storage_budget_json(const EngineHandle& engine,
                                                             std::string_view node_id) {
  engine.ensure_usable();
  const auto store = eviction::eviction_store_of(engine.parts());
  std::optional<eviction::InstalledBudget> installed =
      engine.run([&] { return store->get_installed_storage_budget(node_id); });
  if (!installed) return std::nullopt;
  // The answer is the stored wire text, not a new serialisation of the decoded scopes and classes.
  return std::move(installed->wire);
}

}  // namespace fenra::engine
