#pragma once

// The text of one member of a signed envelope: none when the envelope is no object, or the
// member is absent or not a string. The rules read envelope members through this one reader.

#include <optional>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::admission {

inline std::optional<std::string_view> envelope_string_member(const base::json::Value& envelope,
                                                              std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

}  // namespace fenra::federation::admission
