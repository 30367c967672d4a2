#pragma once

// The pieces of the announcement and receipt signing layouts: a 64-bit big-endian length before
// each text, 0x00 / 0x01 before an optional member, instants as signed 64-bit big-endian
// milliseconds rounded down. Builders size the buffer once and fill it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::codecs::detail {

inline void put_be64(std::vector<std::uint8_t>& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

inline void put_raw(std::vector<std::uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_lp(std::vector<std::uint8_t>& out, std::string_view bytes) {
  put_be64(out, bytes.size());
  put_raw(out, bytes);
}

// Milliseconds since the epoch, rounded towards the past (nanos are never negative).
inline std::int64_t unix_millis(const base::Instant& instant) {
  return instant.seconds * 1000 + static_cast<std::int64_t>(instant.nanos / 1'000'000);
}

inline void put_millis(std::vector<std::uint8_t>& out, const base::Instant& instant) {
  put_be64(out, static_cast<std::uint64_t>(unix_millis(instant)));
}

}  // namespace fenra::codecs::detail
