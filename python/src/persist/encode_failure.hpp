#pragma once

// A result the JSON writer refuses (a stored text that is not UTF-8, say) fails the call as
// "{what} encode: {writer's message}", an environment error, never as broken JSON.

#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

inline engine::EngineError encode_failure(std::string_view what, const base::Error& error) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment,
                             std::string(what) + " encode: " + error.what());
}

}  // namespace fenra::py::persist_engine
