#pragma once

// The agent-service stores' one failure (fenra/store/lens_service_error.hpp), by the name the
// engine's doors and their hosts catch it under.

#include "fenra/store/lens_service_error.hpp"

namespace fenra::engine::lens {
using store::lens::LensServiceError;
using store::lens::ServiceErrors;
}  // namespace fenra::engine::lens
