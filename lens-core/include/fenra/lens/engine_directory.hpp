#pragma once

// The federation directory of the engine's own store, opened over its backend for one use (the
// engine keeps none of its own): what the consent gate and the read API's key lookup read.

#include <memory>

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::lens {

std::shared_ptr<const federation::FederationDirectory> engine_directory(
    const engine::EngineHandle& engine);

}  // namespace fenra::lens
