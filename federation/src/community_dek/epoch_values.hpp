#pragma once

// The signed form in which the grant operations of BlobStorage take an epoch: 2^63 or more
// becomes 2^63 - 1, which no stored row carries. Pure.

#include <cstdint>
#include <limits>

namespace fenra::federation::community_dek {

inline std::int64_t signed_epoch(std::uint64_t epoch) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(epoch > kMax ? kMax : epoch);
}

}  // namespace fenra::federation::community_dek
