#pragma once

// The number grammar of consensus-protocol texts, shared by the protocol evaluator and the
// reverse-quorum policy parser so the two can never read a number differently.

#include <limits>
#include <optional>
#include <string_view>

namespace fenra::federation::rules {

// One optional leading '+', then one or more ASCII digits and nothing else, fitting T.
template <typename T>
std::optional<T> protocol_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace fenra::federation::rules
