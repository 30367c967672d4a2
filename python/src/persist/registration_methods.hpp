#pragma once

// The C++ functions named in the `call` column of persist_engine_registration.toml (called with the handle first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {}  // namespace fenra::py::persist_engine
