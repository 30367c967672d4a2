#pragma once

// The lens-derived tables (fenra/store/lens.hpp) of the engine's backend.

#include <memory>

#include "fenra/store/lens.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

std::shared_ptr<const store::LensStore> lens_store_of(const EngineParts& parts);

}  // namespace fenra::engine::lens
