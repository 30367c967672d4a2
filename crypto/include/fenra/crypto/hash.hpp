#pragma once

// Fixed-output hashes. keccak256 is the original Keccak padding (0x01) that Ethereum uses,
// distinct from SHA3-256 (0x06). Thread-safe.

#include <array>
#include <cstdint>
#include <span>

namespace fenra::crypto {

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> message);

}  // namespace fenra::crypto
