#pragma once

// Reading a chunk-DAG manifest (its canonical JSON) into a ChunkManifest. Flat manifests only:
// v1 (chunks with "sha" and "size") and v2 (each chunk also positioned by "seq" and "epoch").
// A v3 manifest is a paged root of child manifests and is refused here; later versions are
// refused as unsupported. Every failure is BlobError backend with a text that begins
// "chunk_dag manifest".

#include <cstdint>
#include <span>

#include "fenra/persist/blob_storage.hpp"

namespace fenra::persist::store::sqlite {

ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes);

}  // namespace fenra::persist::store::sqlite
