#pragma once

// Retention policies and the maintenance passes of the engine's relational store
// (retention_methods.cpp): each answers its result as compact JSON text.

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

}  // namespace fenra::py::persist_engine
