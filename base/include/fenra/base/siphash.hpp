#pragma once

// SipHash (Aumasson and Bernstein) with a 64-bit result. The migration history checksums
// scripts with SipHash-1-3 under the zero key; the memory store keys its hashed maps with
// SipHash-1-3 under a per-process random key. The round counts are parameters so that the
// reference vectors published for SipHash-2-4 check the same code.

#include <array>
#include <cstdint>
#include <span>

namespace fenra::base {

// `C` compression and `D` finalisation rounds over `data` under the 16-byte `key` (its two
// little-endian 64-bit halves are k0 and k1).
template <int C, int D>
std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data);

extern template std::uint64_t siphash<1, 3>(const std::array<std::uint8_t, 16>&,
                                            std::span<const std::uint8_t>);
extern template std::uint64_t siphash<2, 4>(const std::array<std::uint8_t, 16>&,
                                            std::span<const std::uint8_t>);

// SipHash-1-3 with the key given as its two 64-bit halves.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

}  // namespace fenra::base
