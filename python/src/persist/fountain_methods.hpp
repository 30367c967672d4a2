/*
 * Declares the calls that store, read, list, evict and decay fountain content, and its aggregated
 * tiers, on an engine handle. Manifests, symbols and source lists cross as JSON text, which the
 * definitions hand to the engine without parsing. The two getters report absence through an empty
 * optional, while store refusals are thrown.
 */
#pragma once

// The fountain content doors of fenra_persist.Engine (persist_engine_eviction.toml), in the
// engine_runtime frame. A store refusal reaches Python through fountain_error_to_py: an
// admission refusal or a failed re-check as ValueError carrying the kind token alone, a
// database failure as RuntimeError with the store's text.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void put_fountain_content(engine::EngineHandle& h, const std::string& manifest_json,
                          const std::string& symbols_json);
std::optional<std::string> get_fountain_content(engine::EngineHandle& h,
                                                const std::string& content_id,
                                                const std::string& corpus_kind);
// The tier is text here, whereas evict_aggregated_tier takes it as a number.
std::uint64_t evict_fountain_content_to_tier(engine::EngineHandle& h, const std::string& content_id,
                                             const std::string& corpus_kind,
                                             const std::string& tier);
std::uint64_t evict_fountain_content_hard_delete(engine::EngineHandle& h,
                                                 const std::string& content_id,
                                                 const std::string& corpus_kind);

std::string list_held_fountain_content(engine::EngineHandle& h,
                                       const std::string& publisher_key_id);
// The aggregation time comes from the caller and is not read from the clock, unlike the time used
// by sweep_consent_decay_once.
void put_aggregated_tier(engine::EngineHandle& h, const std::string& manifest_json,
                         const std::string& symbols_json, const std::string& agg_json,
                         std::int64_t aggregated_at_unix_ms);
std::optional<std::string> get_aggregation(engine::EngineHandle& h,
                                           const std::string& aggregate_content_id);
// Both numbers are signed and reach the engine as given, zero and negative values included.
std::string list_aggregations_at_level(engine::EngineHandle& h, std::int64_t level,
                                       std::int64_t limit);

// None and an empty `target_tier` are different inputs and stay distinct on the way to the engine.
std::uint64_t descend_aggregated_sources(engine::EngineHandle& h,
                                         const std::string& aggregate_content_id,
                                         const std::string& sources_json,
                                         const std::string& consent, bool under_capacity_pressure,
                                         const std::optional<std::string>& target_tier);
std::uint64_t evict_aggregated_tier(engine::EngineHandle& h,
                                    const std::string& aggregate_content_id, std::uint32_t tier);

// Runs one pass at the current time and returns the number of symbols evicted by it. It starts no
// timer or loop, so repeated sweeps need repeated calls.
std::uint64_t sweep_consent_decay_once(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
