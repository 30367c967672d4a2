#pragma once

// Per-epoch keys of a stream: every holder of the 32-byte stream root derives the same
// data-encryption key and nonce for (stream id, epoch) without any exchange.
//
//   PRK   = HKDF-Extract(salt "FENRA-epoch-key-v1", ikm = stream root)
//   DEK   = HKDF-Expand(PRK, epoch_info("fenra/bsn/epoch-dek/v1", id, epoch), 32)
//   nonce = HKDF-Expand(PRK, epoch_info("fenra/bsn/epoch-nonce/v1", id, epoch), 24)
//
// Pure and infallible; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fenra/crypto/secret.hpp"

namespace fenra::crypto {

inline constexpr std::size_t kEpochNonceBytes = 24;
using EpochDek = SecretBytes<32>;
using EpochNonce = std::array<std::uint8_t, kEpochNonceBytes>;

// label ‖ u32be(len(stream id), saturating at FF FF FF FF) ‖ stream id ‖ u64be(epoch).
std::vector<std::uint8_t> epoch_info(std::span<const std::uint8_t> label,
                                     std::span<const std::uint8_t> stream_id, std::uint64_t epoch);

EpochDek derive_epoch_dek(std::span<const std::uint8_t, 32> stream_root,
                          std::span<const std::uint8_t> stream_id, std::uint64_t epoch);
EpochNonce derive_epoch_stream_nonce(std::span<const std::uint8_t, 32> stream_root,
                                     std::span<const std::uint8_t> stream_id, std::uint64_t epoch);

}  // namespace fenra::crypto
