/*
 * Reads a byte range out of a plaintext chunk DAG by fetching the chunks that cover it and joining
 * the wanted slice of each. A chunk passes the same gate before its bytes are used: it must be
 * present, inline, match its hash and have the manifest's size. The first chunk to fail throws, so
 * no partial answer is returned.
 */
#include "fenra/federation/blob/range_read.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/encoding.hpp"

namespace fenra::federation::blob {

BlobError missing_covering_chunk(const ManifestChunk& chunk) {
  return BlobError::backend("chunk_dag covering chunk " + base::hex_encode(chunk.sha256) +
                            " is missing from federation_blobs");
}

void refuse_non_inline_chunk(const ManifestChunk& chunk, const BlobBody& body) {
  if (std::holds_alternative<blob_body::External>(body)) {
    throw BlobError::range_spans_external_chunk(chunk.sha256);
  }
  if (std::holds_alternative<blob_body::ChunkDag>(body)) {
    throw BlobError::backend("chunk_dag covering chunk " + base::hex_encode(chunk.sha256) +
                             " is itself a ChunkDag (nested DAG)");
  }
}

// The hash shows that the bytes are the named chunk; the size check shows that the manifest
// describes it rightly, which matters because the slice offsets come from the manifest.
void check_covering_chunk(const ManifestChunk& chunk, std::span<const std::uint8_t> bytes) {
  check_blob_sha256(chunk.sha256, bytes);
  if (bytes.size() != chunk.size) {
    throw BlobError::backend("chunk_dag chunk " + base::hex_encode(chunk.sha256) + " is " +
                             std::to_string(bytes.size()) + " bytes but manifest size is " +
                             std::to_string(chunk.size));
  }
}

BlobBytes read_plaintext_dag_range(const BlobStorage& store, const ChunkManifest& manifest,
                                   std::uint64_t start, std::uint64_t end) {
  BlobBytes answer;
  answer.reserve(dag_range_capacity(manifest, start, end));
  for_each_covered_chunk(
      manifest, start, end, [&](const ManifestChunk& chunk, std::uint64_t lo, std::uint64_t hi) {
        std::optional<BlobBody> body = store.get_blob(chunk.sha256);
        if (!body) throw missing_covering_chunk(chunk);
        refuse_non_inline_chunk(chunk, *body);
        // std::get relies on the call above having thrown for External and ChunkDag bodies.
        const BlobBytes& bytes = std::get<blob_body::Inline>(*body).bytes;
        check_covering_chunk(chunk, bytes);
        // lo and hi are both inclusive offsets within the chunk, hence hi + 1: lo 2 and hi 5 copy
        // 4 bytes.
        answer.insert(answer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lo),
                      bytes.begin() + static_cast<std::ptrdiff_t>(hi + 1));
        return true;
      });
  return answer;
}

}  // namespace fenra::federation::blob
