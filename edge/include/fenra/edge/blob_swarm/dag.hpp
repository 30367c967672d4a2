#pragma once

// What the chunk-DAG pulls share: the verified fetch of one address, the checks of a fetched
// manifest against its pointer and fixed caps, and the typed refusal of a DAG that is not what
// was promised. Pure except fetch_verified, which blocks on the fetcher.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::edge::blob_swarm {

class SwarmChunkFetcher;

struct DagRefusal {
  enum class Kind : std::uint8_t {
    ManifestMismatch,
    TotalSizeMismatch,
    OverCap,
    ChunkMismatch,
    ChunkMissing,
  };
  Kind kind = Kind::ManifestMismatch;
  std::string detail;        // ManifestMismatch, ChunkMismatch, ChunkMissing
  std::string what;          // OverCap
  std::uint64_t first = 0;   // TotalSizeMismatch declared, OverCap value, ChunkMismatch seq
  std::uint64_t second = 0;  // TotalSizeMismatch manifest, OverCap cap
  bool operator==(const DagRefusal&) const = default;

  static DagRefusal manifest_mismatch(std::string detail);
  static DagRefusal total_size_mismatch(std::uint64_t declared, std::uint64_t manifest);
  static DagRefusal over_cap(std::string what, std::uint64_t value, std::uint64_t cap);
  static DagRefusal chunk_mismatch(std::uint64_t seq, std::string detail);
  static DagRefusal chunk_missing(std::string detail);
};
// "dag_manifest_mismatch", "dag_total_size_mismatch", "dag_over_cap", "dag_chunk_mismatch",
// "dag_chunk_missing".
std::string_view dag_refusal_reason(const DagRefusal& refusal) noexcept;
// The variant name and its members in braces: OverCap { what: "chunk_count", value: 3, cap: 2 }.
std::string dag_refusal_debug(const DagRefusal& refusal);

// What check_dag_manifest is given of a decoded manifest.
struct ManifestShape {
  std::optional<std::string> stream_id;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // (seq, size) in manifest order
  std::uint64_t total_size = 0;
  std::optional<std::uint64_t> in_memory_cap;
  std::uint64_t max_chunks = 0;
  std::uint64_t max_chunk_bytes = 0;
  std::uint64_t chunk_overhead = 0;
};
// The shape of a flat manifest: each chunk's seq, or its 0-based position when it has none.
ManifestShape manifest_shape(const federation::ChunkManifest& manifest);

// The checks in their fixed order; the first failing one refuses.
std::optional<DagRefusal> check_dag_manifest(std::string_view pointer_stream_id,
                                             std::optional<std::uint64_t> declared_size,
                                             const ManifestShape& shape);

// What a paged (v3) root can be held to before any of its pages is fetched, in
// check_dag_manifest's order: its stream and total against the pointer, then the chunk count its
// children declare (summed, saturating) against `max_chunks`. The pages' own chunk lists are
// held to the same checks once they are in.
std::optional<DagRefusal> check_dag_root(std::string_view pointer_stream_id,
                                         std::optional<std::uint64_t> declared_size,
                                         const federation::blob::ParsedManifest& root,
                                         std::uint64_t max_chunks);

// A manifest as it travels: read as a flat manifest and accepted only when the bytes are the
// canonical encoding of what they decode to. Throws base::Error with the reader's text, or
// "the manifest is not persist's canonical (JCS) encoding — the puller's reading of it cannot be
// trusted".
federation::ChunkManifest read_manifest_wire(std::span<const std::uint8_t> bytes);

// The bytes at an address, accepted only when they hash to it.
struct VerifiedFetch {
  enum class Kind : std::uint8_t { Verified, WrongDigest, Unavailable };
  Kind kind = Kind::Unavailable;
  std::vector<std::uint8_t> bytes;  // Verified
  records::Digest32 digest{};       // WrongDigest: what the served bytes hash to
  std::string error;                // Unavailable
};
VerifiedFetch fetch_verified(SwarmChunkFetcher& fetcher, const records::Digest32& address);

}  // namespace fenra::edge::blob_swarm
