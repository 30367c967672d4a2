#pragma once

// The C++ functions named in the `call` column of persist_engine_startup.toml (called with the handle first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// verify_all_audit_chains on the engine's backend, as compact JSON.
std::string audit_verify_all_chains(engine::EngineHandle& h);

// The engine backend's peer write quota observation as compact JSON.
std::string peer_quota_observation_json(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
