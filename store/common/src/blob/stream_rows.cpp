/*
 * Decodes raw stream chunk rows into StreamChunk values and converts a sequence number for
 * binding. A digest of the wrong length or an unknown tier rejects the row as a backend error,
 * while negative integers are read as 0.
 */
#include "fenra/store/common/blob/stream_rows.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace fenra::store::blob {

namespace {

// -5 becomes 0; a plain cast would turn it into 2^64 - 5.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

federation::StreamChunk decode_stream_chunk_row(const RawStreamChunkRow& row) {
  // Must stay ahead of the std::copy below, which does not check the bounds of its destination.
  if (row.chunk_sha.size() != 32) {
    throw federation::BlobError::backend("stream_chunks: chunk_sha is " +
                                         std::to_string(row.chunk_sha.size()) +
                                         " bytes, expected 32");
  }
  const std::optional<federation::CryptoTier> tier =
      federation::parse_crypto_tier(row.crypto_tier);
  if (!tier) {
    throw federation::BlobError::backend("stream_chunks: chunk row carries unknown tier " +
                                         row.crypto_tier);
  }
  federation::StreamChunk chunk;
  chunk.seq = non_negative(row.seq);
  std::copy(row.chunk_sha.begin(), row.chunk_sha.end(), chunk.chunk_sha.begin());
  chunk.epoch = non_negative(row.epoch);
  chunk.size_bytes = non_negative(row.size_bytes);
  chunk.plaintext_size = non_negative(row.plaintext_size_bytes);
  chunk.crypto_tier = *tier;
  chunk.cohort_scope = row.cohort_scope;
  return chunk;
}

// Refuses instead of clamping, because a clamped seq would look up another position: 2^63 would
// fetch the chunk at 2^63 - 1.
std::int64_t bound_stream_seq(std::uint64_t seq, std::string_view column_type) {
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument(
        "stream_chunk_at: seq exceeds i64 \u2014 federation_stream_chunks.seq is " +
        std::string(column_type));
  }
  return static_cast<std::int64_t>(seq);
}

}  // namespace fenra::store::blob
