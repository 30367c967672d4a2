/*
 * Turns nanosecond durations into short text with a unit. Both formatters clamp a negative
 * duration to zero, then choose the largest unit that fits at least once; one rounds to a tenth,
 * the other keeps the full value.
 */
#include "bravindle/std/duration_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace bravindle::interfaces {

namespace {

struct Unit {
  std::uint64_t size;
  std::string_view name;
};

Unit unit_of(std::uint64_t ns) {
  if (ns >= 1'000'000'000) return {1'000'000'000, "s"};
  if (ns >= 1'000'000) return {1'000'000, "ms"};
  if (ns >= 1'000) return {1'000, "µs"};
  return {1, "ns"};
}

std::uint64_t clamp_ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = clamp_ns(d);
  const Unit u = unit_of(ns);
  // Tenths of the unit, rounded half up.
  const std::uint64_t tenths = (ns * 10 + u.size / 2) / u.size;
  return fmt::format("{}.{}{}", tenths / 10, tenths % 10, u.name);
}

std::string debug_duration_exact(std::chrono::nanoseconds d) {
  const std::uint64_t ns = clamp_ns(d);
  const Unit u = unit_of(ns);
  std::string text = fmt::format("{}", ns / u.size);
  std::uint64_t frac = ns % u.size;
  if (frac != 0) {
    // Padding to the unit's width keeps the leading zeros of the fraction: 1'050'000 ns is 1 ms
    // and 50'000 ns, padded to "050000" and cut to "05", so the text is "1.05ms" and not "1.5ms".
    std::string digits = fmt::format("{:0{}}", frac,
                                     u.size == 1'000'000'000 ? 9
                                     : u.size == 1'000'000   ? 6
                                                             : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + std::string(u.name);
}

}  // namespace bravindle::interfaces
