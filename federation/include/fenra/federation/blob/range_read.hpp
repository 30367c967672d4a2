#pragma once

// The chunk walk of a range read over a plaintext chunk DAG, written once over BlobStorage: the
// backends read the root row (counting its access, clamping the range to its size) and hand the
// manifest here; every covering chunk is read with get_blob, which counts that chunk's access.
// Never decrypts, never dereferences an external reference.
//
// Blocking; holds no connection between chunk reads.

#include <cstdint>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// Bytes start..=end (already clamped to the root's size) of the DAG `manifest` lists. Chunks of
// size 0 are skipped; only chunks overlapping the range are read, and the walk stops at the
// first chunk past it. Throws: backend "chunk_dag covering chunk {sha} is missing from
// federation_blobs"; RangeSpansExternalChunk; backend "... is itself a ChunkDag (nested DAG)";
// HashMismatch for a chunk whose bytes are not its address; backend "chunk_dag chunk {sha} is
// {n} bytes but manifest size is {size}". A manifest that ends early yields fewer bytes.
BlobBytes read_plaintext_dag_range(const BlobStorage& store, const ChunkManifest& manifest,
                                   std::uint64_t start, std::uint64_t end);

}  // namespace fenra::federation::blob
