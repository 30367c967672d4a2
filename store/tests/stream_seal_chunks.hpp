#pragma once

// The plaintext of chunk `seq` of the stream-seal cases' streams, shared with the producer
// helper process (peer/stream_seal_peer.cpp) so a test can tell what a killed writer stored.

#include <cstddef>
#include <cstdint>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::test {

inline federation::BlobBytes chunk_text(std::uint64_t seq, std::size_t length = 24) {
  federation::BlobBytes bytes(length, static_cast<std::uint8_t>('a' + seq % 26));
  bytes[0] = static_cast<std::uint8_t>('0' + seq % 10);
  return bytes;
}

}  // namespace fenra::store::test
