#pragma once

// The C++ functions named in the `call` column of persist_engine_tasks.toml (called with the
// handle first): the agent's tasks and thoughts. Each decodes its JSON and word arguments
// first (a ValueError naming the type, nothing touched), then runs one operation of the
// engine's backend; a store's LensServiceError leaves these functions already converted (its
// code token chooses the class, its display text is the message).

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Tasks (task_methods.cpp).
std::string task_upsert(engine::EngineHandle& h, const std::string& task_json);
std::optional<std::string> task_get(engine::EngineHandle& h, const std::string& task_id);
std::string task_list(engine::EngineHandle& h, const std::string& filter_json,
                      const std::optional<std::string>& cursor_json, std::int64_t limit);
bool task_update_status(engine::EngineHandle& h, const std::string& task_id,
                        const std::string& new_status,
                        const std::optional<std::string>& outcome_json);
std::string task_try_claim_shared(engine::EngineHandle& h, const std::string& task_json);
bool task_delete(engine::EngineHandle& h, const std::string& task_id);

// Thoughts (task_methods.cpp).
void thought_upsert(engine::EngineHandle& h, const std::string& thought_json);
std::optional<std::string> thought_get(engine::EngineHandle& h, const std::string& thought_id);
std::string thought_list(engine::EngineHandle& h, const std::string& filter_json,
                         const std::optional<std::string>& cursor_json, std::int64_t limit);
bool thought_update_status(engine::EngineHandle& h, const std::string& thought_id,
                           const std::string& new_status,
                           const std::optional<std::string>& final_action_json);
bool thought_delete(engine::EngineHandle& h, const std::string& thought_id);
std::string thought_get_descendants(engine::EngineHandle& h, const std::string& thought_id);

}  // namespace fenra::py::persist_engine
