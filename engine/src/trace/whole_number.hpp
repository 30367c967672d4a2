#pragma once

// Integers inside trace data: a JSON number counts as one only when written as plain digits
// (optional minus) within i64, so 12.0 and 1e3 are not integers whatever their value.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::engine::trace {

inline std::optional<std::int64_t> whole_number(const base::json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace fenra::engine::trace
