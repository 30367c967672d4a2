#pragma once

// The eviction sweeper of the blob cache: the bytes this node holds in `federation_blobs` kept
// under the storage budget of the engine's replication configuration. Above budget x
// steady_state_utilization a sweep deletes the blobs of lowest decayed popularity (cache before
// pinned media types, which an installed storage budget protects up to its pin reserve) and
// retracts this node's holds_bytes claim for each with a hybrid-signed `withdraws`.
//
// One background loop per engine runs a sweep every interval while the budget is finite; it is
// a task on the engine's runtime (no thread of its own) and ends on its stop signal, given by
// close, by the runtime's shutdown at teardown, or by a budget change, which restarts it. A
// sweep on demand runs the same procedure on the caller's thread; nothing serializes it with
// the loop's sweep (each counts only its own deletions).
//
// Log target `fenra_persist::engine`.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/engine/cache_settings.hpp"

namespace fenra::engine {

class EngineHandle;
struct EngineParts;

// The result of one sweep.
struct SweepReport {
  std::uint64_t bytes_before = 0;  // usage when the sweep began (0 when inactive)
  std::uint64_t bytes_after = 0;   // usage when it ended
  std::uint64_t rows_evicted = 0;  // blob rows this sweep actually deleted
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  bool operator==(const SweepReport&) const = default;
};

// The result of evicting one blob: the `withdraws` emitted, and whether a blob row was deleted.
struct BlobEviction {
  std::uint64_t withdraws_emitted = 0;
  bool deleted = false;
  bool operator==(const BlobEviction&) const = default;
};

// The result of evicting one actor: the blob rows it authored that were deleted, and the
// `withdraws` emitted and refused (this node's claims on those blobs and the actor's own
// holds_bytes claims).
struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  bool operator==(const EvictActorReport&) const = default;
};

// The settings a loop is started over and a sweep reads once at its start. Immutable once
// built: a budget change builds a new one.
struct EvictionSweeperConfig {
  std::uint64_t budget_bytes = kUnboundedStorageBudget;  // the largest value: no sweeping
  double steady_state_utilization = 0.92;
  double half_life_days = 30.0;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  bool operator==(const EvictionSweeperConfig&) const = default;
};

// The sweeper fields of the replication configuration.
EvictionSweeperConfig eviction_sweeper_config(const ReplicationConfig& config);

// The loop's cadence: `interval`, raised to one second when shorter.
std::chrono::nanoseconds effective_sweep_interval(std::chrono::nanoseconds interval);

// The watermark: budget x utilization in double precision, 0 when the product is not positive,
// the budget when it is at least the budget, else the product truncated.
std::uint64_t sweep_target_bytes(std::uint64_t budget_bytes, double steady_state_utilization);

// ---- engine doors (each after the handle's usable check; blocking: call with host locks
// released). Store and sweep failures are federation::BlobError. ----

// One sweep to completion with the engine's current configuration.
SweepReport sweep_evictions_once(const EngineHandle& engine);

// Retracts this node's live holds_bytes claims for the blob `sha256` (those attested by the
// LocalSigner's key) by hybrid-signed `withdraws` stamped `now`, then deletes its bytes; the
// bytes stay when a retraction is not admitted. Throws federation::BlobError backend:
// "evict_blob requires a LocalSigner ...", "evict_blob: list claims: {error}", "evict_blob: the
// withdraws for {id} was not admitted — eviction ABORTED, the bytes stay (I18): {error}"; the
// delete's own error unchanged.
BlobEviction evict_blob(const EngineHandle& engine, const std::array<std::uint8_t, 32>& sha256,
                        base::Instant now);

// Sheds what this node holds on behalf of `attesting_key_id`: every federation blob row that key
// authored is deleted, then each holds_bytes claim of the key ("holds_bytes:sha256:..." naming
// its blob first in "evidence_refs") is met by a hybrid-signed `withdraws` and the blob it names
// deleted, each `withdraws` stamped `now`. This node's own live claims on a blob are retracted
// before it goes; a blob whose such retraction is refused keeps its bytes. No claim is met twice.
// A refused `withdraws` is counted and logged (WARN under the backend's store target), never an
// error. Irreversible. Throws federation::BlobError backend: "evict_actor requires a LocalSigner
// ..." (nothing read), "evict_actor: list_attestations_by failed: {error}", and the store's own
// listing and delete errors.
EvictActorReport evict_actor(const EngineHandle& engine, std::string_view attesting_key_id,
                             base::Instant now);
// The same on the calling thread, for a caller already running on a blocking pool (the door
// above refuses a nested block there).
EvictActorReport evict_actor(const EngineParts& parts, std::string_view attesting_key_id,
                             base::Instant now);

// The bytes held: the sum of size_bytes over federation_blobs (0 for none).
std::uint64_t cache_usage_bytes(const EngineHandle& engine);

// The replication configuration's storage budget; kUnboundedStorageBudget when none bounds the
// cache. Throws EngineError kCellMissing without a live engine.
std::uint64_t cache_budget_bytes(const EngineHandle& engine);

// Replaces the configuration's budget (the other fields kept), ends the running loop (its stop
// signal; never waited for) and, for a finite budget, starts a new loop over the new
// configuration, whose first sweep comes one interval later. Throws EngineError kCellMissing
// without a live engine, and the retired-runtime error when this handle gave its runtime share
// up (the configuration then already carries the new budget and no loop runs).
void set_storage_budget_bytes(const EngineHandle& engine, std::uint64_t budget);

// The `wire` text of the storage budget installed for `node_id`, verbatim; none when none is.
// Throws store::StoreError backend "get_installed_storage_budget: {error}".
std::optional<std::string> get_installed_storage_budget_json(const EngineHandle& engine,
                                                             std::string_view node_id);

}  // namespace fenra::engine
