/*
 * Fetches the federation directory from the engine's backend, whose pointer is used unchecked, so
 * callers test it first.
 */
#include "fenra/lens/engine_directory.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::lens {

std::shared_ptr<const federation::FederationDirectory> engine_directory(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  return parts.backend->directory();
}

}  // namespace fenra::lens
