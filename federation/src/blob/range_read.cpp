#include "fenra/federation/blob/range_read.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/encoding.hpp"

namespace fenra::federation::blob {

BlobBytes read_plaintext_dag_range(const BlobStorage& store, const ChunkManifest& manifest,
                                   std::uint64_t start, std::uint64_t end) {
  BlobBytes answer;
  // The answer never exceeds what the manifest's chunks hold, whatever size the row declares,
  // so the reservation is bounded by that rather than by the requested span.
  std::uint64_t covered = 0;
  for (const ManifestChunk& chunk : manifest.chunks) covered += chunk.size;
  answer.reserve(static_cast<std::size_t>(std::min(end - start + 1, covered)));
  std::uint64_t offset = 0;
  for (const ManifestChunk& chunk : manifest.chunks) {
    if (chunk.size == 0) continue;
    const std::uint64_t last = offset + chunk.size - 1;
    if (last < start) {
      offset += chunk.size;
      continue;
    }
    if (end < offset) break;
    const std::string sha = base::hex_encode(chunk.sha256);
    std::optional<BlobBody> body = store.get_blob(chunk.sha256);
    if (!body) {
      throw BlobError::backend("chunk_dag covering chunk " + sha +
                               " is missing from federation_blobs");
    }
    if (std::holds_alternative<blob_body::External>(*body)) {
      throw BlobError::range_spans_external_chunk(chunk.sha256);
    }
    if (std::holds_alternative<blob_body::ChunkDag>(*body)) {
      throw BlobError::backend("chunk_dag covering chunk " + sha +
                               " is itself a ChunkDag (nested DAG)");
    }
    const BlobBytes& bytes = std::get<blob_body::Inline>(*body).bytes;
    check_blob_sha256(chunk.sha256, bytes);
    if (bytes.size() != chunk.size) {
      throw BlobError::backend("chunk_dag chunk " + sha + " is " + std::to_string(bytes.size()) +
                               " bytes but manifest size is " + std::to_string(chunk.size));
    }
    const std::uint64_t lo = start < offset ? 0 : start - offset;
    const std::uint64_t hi = end < last ? end - offset : chunk.size - 1;
    answer.insert(answer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lo),
                  bytes.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    offset = last + 1;
  }
  return answer;
}

}  // namespace fenra::federation::blob
