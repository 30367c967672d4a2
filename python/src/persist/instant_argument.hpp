#pragma once

// An instant argument of an Engine door: RFC 3339 as written (date, 'T', 't' or a space, the
// time with seconds and an optional fraction, then 'Z' or a numeric offset), converted to UTC.
// Anything else is the engine's invalid-argument error "{parameter} parse: {reason}".

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

inline base::Instant instant_argument(std::string_view parameter, const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(parameter) + " parse: " + error.what());
  }
}

}  // namespace fenra::py::persist_engine
