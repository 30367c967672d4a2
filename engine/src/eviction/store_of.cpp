/*
 * Forwards to the engine's backend for its shared eviction store; parts.backend must be set.
 */
#include "eviction/store_of.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine::eviction {

std::shared_ptr<const EvictionStore> eviction_store_of(const EngineParts& parts) {
  return parts.backend->eviction();
}

}  // namespace fenra::engine::eviction
