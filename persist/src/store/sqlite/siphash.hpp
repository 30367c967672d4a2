#pragma once

// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds) with a 64-bit
// result. The migration runner checksums its scripts with it; the key is two little-endian
// 64-bit halves, k0 first.

#include <cstdint>
#include <span>

namespace fenra::persist::store::sqlite {

std::uint64_t siphash13(std::span<const std::uint8_t> message, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

}  // namespace fenra::persist::store::sqlite
