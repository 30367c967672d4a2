#pragma once

// The corpus rollups of fenra_persist.Engine (persist_engine_analytics.toml): repository
// statistics, the corpus shape and the scrub statistics. Each runs in the engine_runtime frame;
// its body decodes the arguments in parameter order (a bad one is ValueError "<argument
// text><reader message>", nothing read), then resolves the caller's scope, then reads.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string get_repository_statistics(engine::EngineHandle& h, const std::string& filter_json,
                                      const std::optional<std::string>& caller_occurrence_key_id);
std::string corpus_shape(engine::EngineHandle& h, const std::string& filter_json,
                         const std::optional<std::string>& caller_occurrence_key_id);
std::string aggregate_scrub_stats(engine::EngineHandle& h, const std::string& since_iso8601,
                                  const std::string& until_iso8601,
                                  const std::optional<std::string>& caller_occurrence_key_id);

}  // namespace fenra::py::persist_engine
