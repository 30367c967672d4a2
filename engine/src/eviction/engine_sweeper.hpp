#pragma once

// The engine's side of the eviction sweeper: the loop started over an engine's parts, and the
// engine cell the budget door restarts it in.

#include <functional>
#include <optional>

#include "fenra/engine/engine.hpp"

namespace fenra::engine::eviction {

// The loop over the parts' store, directory and signers with `config`, as the cell's sweeper
// slot keeps it; nothing for an unbounded budget.
std::optional<BackgroundTask> start_engine_sweeper(Runtime& runtime, const EngineParts& parts,
                                                   const ReplicationConfig& config);

}  // namespace fenra::engine::eviction

namespace fenra::engine {

// Runs `fn` on the live engine's cell with ENGINE_SINGLETON held (fn takes only the cell's own
// locks, after it); EngineError kCellMissing when no engine is parked.
void with_live_engine_cell(const std::function<void(EngineCell&)>& fn);

}  // namespace fenra::engine
