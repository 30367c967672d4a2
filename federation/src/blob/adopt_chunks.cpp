// The rules both adopt roads share before anything is stored: the at-rest envelope shape of
// the adopted bytes and the batch limits of one chunk run.

#include "fenra/federation/blob/adopt_chunks.hpp"

#include <optional>
#include <string>

#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::blob {

namespace {

constexpr std::size_t kMaxChunksPerBatch = 64;
constexpr std::uint64_t kMaxInlineBytesPerBatch = 33554432;

}  // namespace

void require_sealed_envelope_for_adopt(std::span<const std::uint8_t> bytes) {
  if (std::optional<std::string> fault = at_rest_envelope_fault(bytes)) {
    throw BlobError::invalid_argument("adopt: the bytes do not have the at-rest envelope shape (" +
                                      *fault +
                                      "); an adopt stores sealed bytes verbatim and nothing else");
  }
}

void check_adopt_sealed_chunks_batch(std::size_t chunk_count,
                                     std::span<const std::uint64_t> inline_sizes) {
  if (chunk_count == 0) throw BlobError::invalid_argument("adopt_sealed_chunks: an empty batch");
  if (chunk_count > kMaxChunksPerBatch) {
    throw BlobError::invalid_argument("adopt_sealed_chunks: " + std::to_string(chunk_count) +
                                      " chunks in one batch; at most " +
                                      std::to_string(kMaxChunksPerBatch) + " \u2014 split the run");
  }
  std::uint64_t total = 0;
  for (std::uint64_t size : inline_sizes) total += size;  // at most 64 sizes: no overflow
  if (total > kMaxInlineBytesPerBatch) {
    throw BlobError::invalid_argument(
        "adopt_sealed_chunks: " + std::to_string(total) + " bytes in one batch; at most " +
        std::to_string(kMaxInlineBytesPerBatch) + " \u2014 split the run");
  }
}

}  // namespace fenra::federation::blob
