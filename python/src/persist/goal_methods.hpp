#pragma once

// The node goal doors of fenra_persist.Engine (persist_engine_fountain.toml), in the
// engine_runtime frame: a goal put, read, listed and retired through the store's directory. Each
// argument is decoded and checked before the directory is reached; a directory refusal is raised
// by federation_error_to_py as its kind token.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void doveverer_put_goal_json(engine::EngineHandle& h, const std::string& goal_json);
std::optional<std::string> doveverer_get_goal_json(engine::EngineHandle& h,
                                                   const std::string& goal_id);
std::string doveverer_list_goals_json(engine::EngineHandle& h,
                                      const std::string& goals_filter_json);
void doveverer_retire_goal_json(engine::EngineHandle& h, const std::string& goal_id,
                                const std::string& retired_at_rfc3339);

}  // namespace fenra::py::persist_engine
