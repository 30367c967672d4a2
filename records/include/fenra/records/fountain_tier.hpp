#pragma once

// The named fountain retention tiers, fullest first. Each keeps a count of symbols that the
// fountain content store fixes per tier; eviction to a tier drops the rest.

#include <cstdint>

namespace fenra::records {

enum class FountainTier : std::uint8_t { Full, T2, T3, T4, T5 };

}  // namespace fenra::records
