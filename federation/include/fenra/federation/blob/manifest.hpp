#pragma once

// The chunk-DAG manifest: its four versions, canonical text, parsers, checks, the plan that
// splits a manifest too large to store inline into sealed children, and the mapping of byte
// ranges onto a paged root. Versions, told by `v`:
// - v1, flat plaintext DAG: chunks with "sha" and "size";
// - v2, flat sealed DAG: each chunk also carries its stream "seq"; "stream_id" and "chunk_tier"
//   required;
// - v4, flat stream-keyed sealed DAG: a v2 whose chunks also carry their "epoch" and whose
//   "chunk_keys" is "stream_epoch" (every chunk sealed under its stream epoch's key with a
//   STREAM nonce);
// - v3, a paged root: instead of chunks it lists "children", each a sealed v2 or v4 manifest's
//   address with the seq run it covers, its chunk count and its byte total (depth 2 always).
// A chunk's "size" is its PLAINTEXT size at every tier; its "sha" addresses its stored bytes.
//
// The canonical text is written with members in byte order of their names, so it equals its
// RFC 8785 form: it is what is hashed, sealed and exchanged with peers. Refusals are BlobError
// backend ("chunk_dag manifest ...") unless a function says invalid argument. Pure; any thread.

#include <array>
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

// One child of a v3 root: a flat child manifest's address (of its sealed envelope) and what it
// covers.
struct ManifestChild {
  BlobHash sha256{};
  std::uint64_t chunk_count = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t size = 0;
  bool operator==(const ManifestChild&) const = default;
};

// A v3 root; its version is implied.
struct ManifestRoot {
  std::vector<ManifestChild> children;
  std::string stream_id;
  std::uint64_t total_size = 0;
  CryptoTier chunk_tier = CryptoTier::InvisibleEncrypted;  // a sealed tier
  bool operator==(const ManifestRoot&) const = default;
};

// A manifest of any version: a flat one has `chunks` (and no children), a v3 root has
// `children` (and no chunks). Tiers are kept as their words.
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
  // The root of a v3 manifest, the flat manifest of any other.
  ManifestRoot root() const;
  ChunkManifest flat() const;
};

// A byte range of one child of a root, offsets inclusive and relative to the child.
struct ChildRange {
  std::uint64_t child_index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ChildRange&) const = default;
};

// The position a stream-keyed chunk's sealed form carries.
struct OrderedChunk {
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  std::uint32_t counter = 0;
  bool last = false;
};

// ---- Text ----

std::string manifest_canonical_json(const ChunkManifest& manifest);
std::string root_canonical_json(const ManifestRoot& root);
// The byte length of one chunk element as the writer emits it, a chunk without seq counted as
// if it carried seq 0 (the planner's bound for every version).
std::size_t chunk_entry_json_len(const ManifestChunk& chunk);

// ---- Parsing ----

// Any version: v3 goes to parse_manifest_root, every other to parse_chunk_manifest.
ParsedManifest parse_chunk_dag_manifest(std::span<const std::uint8_t> bytes);
inline ParsedManifest parse_manifest(std::span<const std::uint8_t> bytes) {
  return parse_chunk_dag_manifest(bytes);
}
// A flat manifest (v1, v2 or v4); a v3 root is refused with "chunk_dag manifest v3 is a nested
// root, not a flat manifest; read it through ParsedManifest (FenraPersist#954)". total_size is
// taken as received (check_manifest_total compares it).
ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes);
// A v3 root, checked by check_manifest_root.
ManifestRoot parse_manifest_root(std::span<const std::uint8_t> bytes);
// Exactly 64 characters of 0-9 a-f; none for any other text.
std::optional<BlobHash> parse_canonical_sha256_hex(std::string_view text);

// ---- Checks ----

// At least one child, each non-empty and not reversed, runs strictly increasing, sizes summing
// to total_size.
void check_manifest_root(const ManifestRoot& root);
// An opened child against its root entry: invalid argument for an index outside the root, else
// "chunk_dag manifest v3 child [{i}] ..." for another version, stream or tier, count, seq run or
// total; last check_manifest_total.
void check_manifest_child(const ManifestRoot& root, std::uint64_t index,
                          const ChunkManifest& child);
// Invalid argument "chunk_dag manifest total_size {t} != sum of chunk sizes {s}".
void check_manifest_total(const ChunkManifest& manifest);
// A stream-keyed DAG's chunks in seq order: per epoch the counters run 0, 1, 2, ... with no gap,
// nothing follows the epoch's last chunk, and every epoch has its last chunk.
void check_chunk_dag_order(const BlobHash& dag, const std::vector<OrderedChunk>& chunks);

// ---- Building and planning ----

// The children of `root` a read of plaintext bytes first..=last needs; zero-size children are
// skipped but keep their indices; empty when first > last.
std::vector<ChildRange> children_covering_range(const ManifestRoot& root, std::uint64_t first,
                                                std::uint64_t last);

// A stream's flat manifest from its chunk rows in the order given: v1 at plaintext, v2 at a
// sealed tier, v4 when stream-keyed. Invalid argument for a plaintext size beyond u32 or a total
// beyond u64.
ChunkManifest build_stream_manifest(std::string_view stream_id,
                                    const std::vector<StreamChunk>& rows, CryptoTier tier,
                                    bool stream_keyed);

// None: the manifest fits inline sealed (or is plaintext, never split). Otherwise its chunks
// grouped greedily into children whose sealed text fits the cap (the envelope adds 36 bytes).
// Invalid argument when one chunk alone cannot fit.
std::optional<std::vector<ChunkManifest>> plan_manifest_children(const ChunkManifest& manifest,
                                                                 std::uint64_t inline_cap);

// One planned child sealed for storage: its at-rest envelope, its index in the root and the
// envelope's SHA-256 (its address).
struct SealedManifestChild {
  BlobBytes envelope;
  std::uint64_t index = 0;
  BlobHash sha256{};
};

// The key a child was sealed under. Secret: the caller wraps it for the readers and wipes it.
struct ChildKey {
  BlobHash sha256{};
  std::array<std::uint8_t, 32> key{};
};

struct SealedManifestChildren {
  std::string root_text;  // root_canonical_json of the root over the sealed children
  std::vector<SealedManifestChild> children;
  std::vector<ChildKey> keys;
};

// Seals each planned child under a fresh key of its own, bound by manifest_child_aad to the
// caller's associated data (none reads as empty), the stream and its index, and builds the v3
// root over them (checked by check_manifest_root). Stores nothing. Backend "random: ..." for the
// random source, the sealer's text for a seal failure, "seal_stream_scoped: a planned child
// lists no positioned chunk" for a child without a first and last seq.
SealedManifestChildren seal_manifest_children(
    const std::vector<ChunkManifest>& planned, std::string_view stream_id, CryptoTier tier,
    const std::optional<std::span<const std::uint8_t>>& caller_aad);

}  // namespace fenra::federation::blob
