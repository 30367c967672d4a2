#pragma once

// Retention policies, the maintenance passes, the legacy graph migration and the maintenance
// locks of the engine's relational store (retention_methods.cpp): each answers its result as
// compact JSON text. The migration and the lock methods run in the lens_service frame: their
// documents are decoded with the interpreter lock held, and only the store operation runs with
// it released.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void set_retention(engine::EngineHandle& h, const std::string& table_name,
                   std::uint64_t min_keep_secs, const std::string& time_column,
                   const std::optional<std::uint64_t>& pressure_trigger_bytes,
                   const std::optional<std::uint64_t>& pressure_target_bytes,
                   std::uint64_t interval_secs);
// The RetentionPolicy JSON, or none without a policy for the table.
std::optional<std::string> get_retention(engine::EngineHandle& h, const std::string& table_name);
std::string list_retention(engine::EngineHandle& h);
// `now` an RFC 3339 instant; the current time when none.
std::string run_retention(engine::EngineHandle& h, const std::optional<std::string>& now);
std::string maintenance_vacuum(engine::EngineHandle& h);
// No window: each module's default cutoff; seconds: one cutoff for all.
std::string maintenance_archive_expired(engine::EngineHandle& h,
                                        const std::optional<std::uint64_t>& window_seconds);
// Vacuum, then archive with the default cutoffs.
std::string maintain(engine::EngineHandle& h);
// `before` an RFC 3339 instant; the PruneReport JSON.
std::string maintenance_prune_audit_chain(engine::EngineHandle& h, const std::string& tenant,
                                          const std::string& before);

// The LegacyMigrationStats JSON of one run of the legacy graph migration on the engine's store;
// options_json that does not decode is a value error "LegacyMigrationOptions decode: {}".
std::string run_legacy_graph_migration(engine::EngineHandle& h, const std::string& options_json);

// The MaintenanceLock JSON when the caller now holds the lock; none when another holder keeps
// it. metadata_json that is not JSON is a value error "metadata_json decode: {}".
std::optional<std::string> lock_try_acquire(engine::EngineHandle& h, const std::string& lock_key,
                                            const std::string& locked_by,
                                            std::int32_t timeout_seconds,
                                            const std::optional<std::string>& metadata_json);
bool lock_release(engine::EngineHandle& h, const std::string& lock_key,
                  const std::string& locked_by);
std::optional<std::string> lock_get(engine::EngineHandle& h, const std::string& lock_key);

}  // namespace fenra::py::persist_engine
