#pragma once

// Telemetry batches, the edge histogram of the time-series scope and the other summary-side
// readers (persist_engine_summaries.toml). Bodies in summary_methods.cpp.

#include <cstdint>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The observations of obs_json (a JSON array) stored whole or not at all; the number stored.
std::int64_t telemetry_record_metrics_batch(engine::EngineHandle& h, const std::string& obs_json);

}  // namespace fenra::py::persist_engine
