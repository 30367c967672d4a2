#pragma once

// The analytics doors of fenra_persist.Engine (persist_engine_analytics.toml): trace counts,
// the audit-chain aggregate, cross-agent divergence, temporal drift, override rates and
// hash-chain gaps. Each runs in the engine_runtime frame: the usable check, then the body on
// the engine's runtime with the interpreter lock released. A body decodes its JSON arguments in
// parameter order (a bad one is ValueError "<argument text><reader message>", nothing read),
// then resolves the caller's scope, then reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/engine/engine.hpp"
#include "persist/scoring_stream.hpp"

namespace fenra::py::persist_engine {

// The decode texts of the arguments, in front of the JSON reader's message.
namespace analytics_texts {
inline constexpr std::string_view kTraceFilter = "TraceFilter decode: ";
inline constexpr std::string_view kWindow = "TimeWindow decode: ";
inline constexpr std::string_view kWindowJson = "TimeWindow JSON decode: ";
inline constexpr std::string_view kBaselineWindow = "baseline TimeWindow decode: ";
inline constexpr std::string_view kComparisonWindow = "comparison TimeWindow decode: ";
inline constexpr std::string_view kMetric = "DeviationMetric decode: ";
inline constexpr std::string_view kAgentHashes = "agent_id_hashes decode: ";
}  // namespace analytics_texts

std::int64_t count_traces(engine::EngineHandle& h, const std::string& filter_json,
                          const std::optional<std::string>& caller_occurrence_key_id);
std::int64_t count_overrides(engine::EngineHandle& h, const std::string& filter_json,
                             const std::optional<std::string>& caller_occurrence_key_id);
std::int64_t count_identity_changes(engine::EngineHandle& h, const std::string& filter_json,
                                    const std::optional<std::string>& caller_occurrence_key_id);
std::string aggregate_audit_chain(engine::EngineHandle& h, const std::string& filter_json,
                                  const std::optional<std::string>& caller_occurrence_key_id);
std::string cross_agent_divergence(engine::EngineHandle& h, const std::string& deployment_domain,
                                   const std::string& window_json, const std::string& metric,
                                   const std::optional<std::string>& caller_occurrence_key_id);
std::string temporal_drift(engine::EngineHandle& h, const std::string& agent_id_hash,
                           const std::string& baseline_json, const std::string& comparison_json,
                           const std::optional<std::string>& caller_occurrence_key_id);
std::string conscience_override_rates(engine::EngineHandle& h, const std::string& deployment_domain,
                                      const std::string& window_json,
                                      const std::optional<std::string>& caller_occurrence_key_id);
std::string hash_chain_gaps(engine::EngineHandle& h, const std::string& agent_id_hash,
                            const std::string& window_json,
                            const std::optional<std::string>& caller_occurrence_key_id);

// Scoring-factor aggregates: one agent's JSON object, or the array of a batch in request order.
std::string aggregate_scoring_factors(engine::EngineHandle& h, const std::string& agent_id_hash,
                                      const std::string& window_json,
                                      const std::optional<std::string>& baseline_window_json,
                                      const std::optional<std::string>& caller_occurrence_key_id);
std::string aggregate_scoring_factors_batch(
    engine::EngineHandle& h, const std::string& agent_id_hashes_json,
    const std::string& window_json, const std::optional<std::string>& baseline_window_json,
    const std::optional<std::string>& caller_occurrence_key_id);
// The batch read's aggregates, each agent with traces in the window as one JSON text in request
// order (those without counted in the summary's skipped), and the StreamSummary text: what
// ScoringFactorStream replays. Failures as aggregate_scoring_factors_batch.
ScoringFactorStreamParts aggregate_scoring_factors_stream(
    engine::EngineHandle& h, const std::string& agent_id_hashes_json,
    const std::string& window_json, const std::optional<std::string>& baseline_window_json,
    const std::optional<std::string>& caller_occurrence_key_id);

}  // namespace fenra::py::persist_engine
