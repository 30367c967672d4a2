#pragma once

// Telemetry batches and the edge histogram of the time-series scope
// (persist_engine_summaries.toml). Bodies in telemetry_methods.cpp, beside the other telemetry
// store methods.

#include <cstdint>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The observations of obs_json (a JSON array) stored whole or not at all; the number stored.
std::int64_t telemetry_record_metrics_batch(engine::EngineHandle& h, const std::string& obs_json);

// The ENVIRONMENT-scope edges created in [from, to) counted per relationship, as a JSON object.
std::string tsdb_count_edges_by_relationship_in_window(engine::EngineHandle& h,
                                                       const std::string& from_rfc3339,
                                                       const std::string& to_rfc3339);

}  // namespace fenra::py::persist_engine
