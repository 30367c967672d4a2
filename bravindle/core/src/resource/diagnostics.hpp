#pragma once

// The resource machines' diagnostics: one target, the short form of a resource hash and the
// saturating arithmetic their timeouts use.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "bravindle/core/types.hpp"
#include "fenra/base/log.hpp"
#include "transport/trace.hpp"

namespace bravindle::resource_trace {

using Level = fenra::base::log::Level;

inline constexpr std::string_view kTarget = "bravindle_core::resource";

inline bool enabled(Level level) { return fenra::base::log::enabled(level); }

// A structured event under the resource target.
inline void event(Level level, std::string_view word,
                  std::initializer_list<fenra::base::log::Field> fields) {
  if (fenra::base::log::enabled(level)) trace::event(level, kTarget, word, fields);
}
inline void message(Level level, std::string_view text,
                    std::initializer_list<fenra::base::log::Field> fields = {}) {
  fenra::base::log::emit(level, kTarget, text, fields);
}

// The first four bytes of the hash in hexadecimal.
inline std::string rh(const Hash32& hash) { return to_hex(std::span(hash).first(4)); }

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace bravindle::resource_trace
