#pragma once

// The chunk walk of a range read over a plaintext chunk DAG, written once over BlobStorage: the
// backends read the root row (counting its access, clamping the range to its size) and hand the
// manifest here; every covering chunk is read with get_blob, which counts that chunk's access.
// Never decrypts, never dereferences an external reference.
//
// Blocking; holds no connection between chunk reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// Calls `visit(chunk, lo, hi)` for each chunk of `manifest` that the bytes start..=end touch, in
// order, with the first and last of the chunk's own bytes the range covers; chunks of size 0 are
// passed over and the walk stops at the first chunk past the range, or when `visit` answers false.
template <typename Visit>
void for_each_covered_chunk(const ChunkManifest& manifest, std::uint64_t start, std::uint64_t end,
                            Visit&& visit) {
  std::uint64_t offset = 0;
  for (const ManifestChunk& chunk : manifest.chunks) {
    if (chunk.size == 0) continue;
    const std::uint64_t last = offset + chunk.size - 1;
    if (last >= start) {
      if (end < offset) return;
      const std::uint64_t lo = start < offset ? 0 : start - offset;
      const std::uint64_t hi = end < last ? end - offset : chunk.size - 1;
      if (!visit(chunk, lo, hi)) return;
    }
    offset = last + 1;
  }
}

// What a range answer of start..=end over `manifest` can hold at most: never more than the
// manifest's chunks, whatever size the root row declares.
inline std::size_t dag_range_capacity(const ChunkManifest& manifest, std::uint64_t start,
                                      std::uint64_t end) {
  std::uint64_t covered = 0;
  for (const ManifestChunk& chunk : manifest.chunks) covered += chunk.size;
  return static_cast<std::size_t>(std::min(end - start + 1, covered));
}

// The refusals of one covering chunk, shared by every backend's walk: absent ("chunk_dag
// covering chunk {sha} is missing from federation_blobs"); a body that is not inline bytes
// (RangeSpansExternalChunk, or "... is itself a ChunkDag (nested DAG)"); bytes that are not its
// address (HashMismatch) or not its listed size ("chunk_dag chunk {sha} is {n} bytes but
// manifest size is {size}").
BlobError missing_covering_chunk(const ManifestChunk& chunk);
void refuse_non_inline_chunk(const ManifestChunk& chunk, const BlobBody& body);
void check_covering_chunk(const ManifestChunk& chunk, std::span<const std::uint8_t> bytes);

// Bytes start..=end (already clamped to the root's size) of the DAG `manifest` lists. Chunks of
// size 0 are skipped; only chunks overlapping the range are read, and the walk stops at the
// first chunk past it. Throws: backend "chunk_dag covering chunk {sha} is missing from
// federation_blobs"; RangeSpansExternalChunk; backend "... is itself a ChunkDag (nested DAG)";
// HashMismatch for a chunk whose bytes are not its address; backend "chunk_dag chunk {sha} is
// {n} bytes but manifest size is {size}". A manifest that ends early yields fewer bytes.
BlobBytes read_plaintext_dag_range(const BlobStorage& store, const ChunkManifest& manifest,
                                   std::uint64_t start, std::uint64_t end);

}  // namespace fenra::federation::blob
