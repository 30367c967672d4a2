#pragma once

// The leaves of a stream's log as the relational stores read them: each stored chunk_sha value,
// which must be a whole SHA-256.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The label of the leaf read's failures: "load stream chunk hashes: {cause}".
inline constexpr std::string_view kLoadStreamChunkHashes = "load stream chunk hashes";

// One stored chunk_sha as a leaf. Another length than 32 is BlobError backend
// "load stream chunk hashes: chunk_sha expected 32 bytes, got {length}".
inline federation::BlobHash stream_leaf(std::span<const std::uint8_t> value) {
  if (value.size() != 32) {
    throw federation::BlobError::backend(std::string(kLoadStreamChunkHashes) +
                                         ": chunk_sha expected 32 bytes, got " +
                                         std::to_string(value.size()));
  }
  federation::BlobHash leaf{};
  std::copy(value.begin(), value.end(), leaf.begin());
  return leaf;
}

}  // namespace fenra::store::blob
