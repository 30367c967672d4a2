#pragma once

// Proof-of-work stamps. A stamp is 32 bytes whose digest with the workblock of a 32-byte
// material falls at or below 2^(256 - cost). The workblock is R blocks of 256 bytes, block n
// derived by HKDF-SHA256 from the material with the salt SHA-256(material ‖ n as a MessagePack
// unsigned integer): R is 1000 for propagation stamps (material: the message's transient id)
// and 20 for interface discovery stamps.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bravindle/core/result.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::lxmf {

inline constexpr std::size_t kPropagationWorkblockBlocks = 1000;
inline constexpr std::size_t kDiscoveryWorkblockBlocks = 20;
inline constexpr std::size_t kWorkblockBlockBytes = 256;

using Stamp = std::array<std::uint8_t, 32>;
using StampDigest = std::array<std::uint8_t, 32>;

// The whole workblock, block 0 first.
std::vector<std::uint8_t> stamp_workblock(std::span<const std::uint8_t> material,
                                          std::size_t block_count);
// A SHA-256 state that has absorbed the workblock, which is never held whole.
fenra::crypto::Sha256 workblock_state(std::span<const std::uint8_t> material,
                                      std::size_t block_count);
// SHA-256(workblock ‖ stamp), finished on a copy: the state serves the next stamp too.
StampDigest stamp_digest(const fenra::crypto::Sha256& state, std::span<const std::uint8_t> stamp);
// Leading zero bits of the digest, 0 to 256.
unsigned stamp_value(const StampDigest& digest);
// Cost 0: always; above 256: never; else the digest, big-endian, is at most 2^(256 - cost).
bool stamp_digest_valid(const StampDigest& digest, unsigned cost);
// The test over a whole workblock (the discovery form).
bool stamp_valid(std::span<const std::uint8_t> stamp, unsigned cost,
                 std::span<const std::uint8_t> workblock);

enum class StampError : std::uint8_t { Cancelled, InvalidCost };
const char* display(StampError error) noexcept;

// A stamp of the cost for the unstamped message: random candidates until one is valid; cost 0
// is any random stamp, cost 255 is refused. Blocking. `cancel`, when given, is looked at
// before the work and after every 64 unsuccessful candidates.
Result<Stamp, StampError> generate_propagation_stamp(std::span<const std::uint8_t> unstamped_lxmf,
                                                     std::uint8_t cost,
                                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace bravindle::lxmf
