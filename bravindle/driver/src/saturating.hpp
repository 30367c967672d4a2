#pragma once

// Byte budgets, counters and deadlines of the driver saturate rather than wrap.

#include <cstdint>

namespace bravindle::driver::detail {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace bravindle::driver::detail
