#pragma once

// How the rules read a count from a JSON number: by its written form, never its value, so that
// 12.0, 1.2e1 and -3 are no counts and a signature over the text means what the rule reads.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// A JSON number written as plain decimal digits whose value fits 64 unsigned bits; none for
// anything else (absent, not a number, a sign, a fraction, an exponent, too large).
inline std::optional<std::uint64_t> plain_unsigned(const base::json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace fenra::federation::rules
