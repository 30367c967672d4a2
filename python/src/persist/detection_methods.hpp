#pragma once

// The Engine's detection event methods: the lens core's admission and read, with its refusals
// turned into the engine's ValueError and RuntimeError.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void put_detection_event(engine::EngineHandle& h, const std::string& event_json);
// filter_json None: every event.
std::string get_detection_events(engine::EngineHandle& h,
                                 const std::optional<std::string>& filter_json);

}  // namespace fenra::py::persist_engine
