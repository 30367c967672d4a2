#pragma once

// The storage budget doors of fenra_persist.Engine (persist_engine_eviction.toml), each in the
// engine_runtime frame: the body blocks on the store (and a sweep on its deletions and signed
// withdrawals) with the interpreter lock released. Sweep and usage failures are BlobErrors and
// reach Python through the blob error conversion.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame_eviction.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The rows_evicted of one sweep.
std::uint64_t sweep_evictions_once(engine::EngineHandle& h);
std::uint64_t cache_usage_bytes(engine::EngineHandle& h);
void set_storage_budget_bytes(engine::EngineHandle& h, std::uint64_t budget);
std::optional<std::string> get_installed_storage_budget_json(engine::EngineHandle& h,
                                                             const std::string& node_id);

}  // namespace fenra::py::persist_engine
