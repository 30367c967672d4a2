#pragma once

// Reading a chunk-DAG manifest (its canonical JSON). Four versions:
// - v1, flat: chunks with "sha" and "size" (a plaintext DAG);
// - v2, flat and positioned: each chunk also carries its stream "seq" and "epoch";
// - v3, a paged root: instead of chunks it lists "children", each a child manifest's address
//   with the seq run it covers, its chunk count and its byte total, under a required
//   "stream_id" and sealed "chunk_tier";
// - v4, flat and stream-keyed: a v2 manifest whose "chunk_keys" is "stream_epoch" (every chunk
//   sealed under its stream epoch's DEK with a STREAM nonce).
// Every failure is BlobError backend with a text that begins "chunk_dag manifest". Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// The only defined value of a v4 manifest's "chunk_keys".
inline constexpr std::string_view kStreamEpochChunkKeys = "stream_epoch";

// One child of a v3 root: a flat child manifest's address and what it covers.
struct ManifestChild {
  BlobHash sha256{};
  std::uint64_t chunk_count = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t size = 0;
  bool operator==(const ManifestChild&) const = default;
};

// A manifest of any version: a flat one has `chunks` (and no children), a v3 root has
// `children` (and no chunks).
struct ParsedManifest {
  std::uint64_t v = 1;
  std::uint64_t total_size = 0;
  std::optional<std::string> stream_id;
  std::optional<std::string> chunk_tier;
  std::optional<std::string> chunk_keys;  // v4 only
  std::vector<ManifestChunk> chunks;
  std::vector<ManifestChild> children;
  bool operator==(const ParsedManifest&) const = default;

  bool is_root() const noexcept { return v == 3; }
  bool stream_keyed() const noexcept { return chunk_keys == kStreamEpochChunkKeys; }
};

// Any version. A v3 root must list at least one child, each non-empty and in order, covering
// strictly increasing seq runs whose sizes sum to the root's total_size.
ParsedManifest parse_manifest(std::span<const std::uint8_t> bytes);

// Where a flat manifest is needed (a chunk_dag row's chunks): v1, v2 or v4. A v3 root is
// refused with "chunk_dag manifest v3 is a nested root, not a flat manifest; read it through
// ParsedManifest (FenraPersist#954)" before the rest is read.
ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes);

}  // namespace fenra::federation::blob
