#pragma once

// The analytics statements of the engine's store (fenra/store/trace_analytics.hpp), by the names
// the statistics over them use (analytics.cpp, analytics_scoring.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/analytics_scoring.hpp"
#include "fenra/store/trace_analytics.hpp"

namespace fenra::engine::analytics {

using store::trace::AgentOverrides;
using store::trace::AgentValue;
using store::trace::CorpusTrace;
using store::trace::DriftSample;
using store::trace::RollupSums;
using store::trace::ScrubCounts;
using store::trace::TraceAnalytics;
using store::trace::TraceCount;
using store::trace::TraceFold;
using store::trace::TraceModelCalls;

// The drift rows of temporal_drift, before they are written.
std::vector<TemporalDriftRow> drift_rows(const EngineParts& parts, const CallerScope& scope,
                                         const std::string& agent_id_hash,
                                         const TimeWindow& baseline, const TimeWindow& comparison);

// The analytics statements of the engine's store (fenra/store/trace_analytics.hpp).
std::shared_ptr<TraceAnalytics> analytics_of(const EngineParts& parts);

// Runs `read` on the engine's store's analytics statements.
template <typename Read>
auto on_store(const EngineParts& parts, Read&& read) {
  return read(*analytics_of(parts));
}

}  // namespace fenra::engine::analytics
