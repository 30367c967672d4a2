#pragma once

// The engine's doors over a sealed chunk DAG adopted from peers, written once over whichever
// backend the engine runs (the AdoptEngine view): the manifest opened as a viewer, whether the
// viewer can read the DAG here now, the adopt of a run of sealed chunks, and the promotion of an
// adopted manifest into a chunk DAG once every chunk it names is held in order. Each resolves
// the engine's minter sentinel first ("V145 minter sentinel (#848): {cause}", backend).
//
// Blocking: runs on the caller's thread. Holds no lock of its own; nothing kept between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/sealed_read/dag_readiness.hpp"

namespace fenra::engine {

// One chunk the opened manifest names, in its listing form.
struct OpenedChunk {
  std::string sha256_hex;  // 64 lower-case hexadecimal digits
  std::uint64_t seq = 0;
  std::uint32_t size = 0;  // plaintext
  std::optional<std::uint64_t> epoch;
  bool operator==(const OpenedChunk&) const = default;
};

// The listing form of manifest chunks, in their order: the digest as lower-case hex, every
// other field copied (an absent epoch stays absent). A chunk without a seq is listed at its
// position in `chunks`; sealed manifests always carry one.
std::vector<OpenedChunk> chunk_listing(std::span<const federation::ManifestChunk> chunks);

// One child page a paged (v3) root lists, with its place in the root counted from 0.
struct OpenedChild {
  std::uint64_t index = 0;
  std::string sha256_hex;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t size = 0;  // plaintext bytes the child covers
  bool operator==(const OpenedChild&) const = default;
};

// Whether opening a paged root also opens its child pages for their chunks. A puller that has
// not yet adopted the pages only lists them.
enum class ChildPages {
  kOpen,  // `chunks` holds every page's chunks, in index order (each page must be held)
  kList,  // `chunks` stays empty for a root; `children` is all that is read
};

// A sealed manifest opened as a viewer, with the store's caps beside it.
struct OpenedSealedManifest {
  std::string storage_kind;  // "inline" until promoted, "chunk_dag" after
  std::optional<std::string> stream_id;
  std::uint64_t total_size = 0;
  federation::CryptoTier tier = federation::CryptoTier::InvisibleEncrypted;
  std::uint64_t version = 0;  // 3 for a paged root, else the flat manifest's own (2 or 4)
  std::vector<OpenedChunk> chunks;     // a root's: its pages' under ChildPages::kOpen, else none
  std::vector<OpenedChild> children;   // a root's pages in index order; empty for a flat one
  std::uint64_t inline_bytes_cap = 0;
  std::uint64_t whole_read_cap = federation::sealed_read::kWholeReadCapBytes;
  std::uint64_t chunk_count_cap = federation::kMaxChunksPerEpoch;
  bool operator==(const OpenedSealedManifest&) const = default;
};

struct PromotedDag {
  std::string sha256_hex;
  bool promoted = false;  // false: the row already was a chunk DAG
  std::uint64_t chunk_count = 0;
  std::uint64_t total_size = 0;
  bool operator==(const PromotedDag&) const = default;
};

// The manifest at `sha256` opened as `viewer` under `aad`: every refusal of
// sealed_read::open_sealed_manifest (a viewer without a wrap is BlobError not granted; a row
// that is no sealed manifest is invalid argument), and under ChildPages::kOpen those of each
// child page of a root.
OpenedSealedManifest open_sealed_manifest_as(const AdoptEngine& engine,
                                             const federation::BlobHash& sha256,
                                             std::string_view viewer,
                                             const std::optional<federation::BlobBytes>& aad,
                                             ChildPages pages = ChildPages::kOpen);

// The chunks of page `child_index` of the paged root at `sha256`, in page order, the viewer
// authorized on the root and then on the page. The root's refusals as above; a flat manifest is
// invalid argument "blob {sha} is a v2 manifest: its chunks are listed by
// open_sealed_manifest_as"; then sealed_read::open_manifest_child's (an index past the root's
// children, a page not held or not fitting its root).
std::vector<OpenedChunk> open_sealed_manifest_page_as(
    const AdoptEngine& engine, const federation::BlobHash& sha256, std::uint64_t child_index,
    std::string_view viewer, const std::optional<federation::BlobBytes>& aad);

// sealed_read::sealed_dag_readiness over the engine's stores.
federation::sealed_read::SealedDagReadiness sealed_dag_readiness(
    const AdoptEngine& engine, const federation::BlobHash& sha256, std::string_view viewer,
    const std::optional<federation::BlobBytes>& aad);

// federation::blob::adopt_sealed_chunks with this node as the adopt context.
std::vector<federation::ChunkSlotAnswer> adopt_sealed_chunks(
    const AdoptEngine& engine, std::string_view stream_id, std::uint64_t epoch,
    std::vector<federation::blob::SealedChunk> chunks, const AdoptProvenance& provenance);

// store::blob::promote_adopted_manifest_to_dag over the engine's stores: the manifest opened as
// `viewer`, every chunk it names held at (stream, seq) as named, a stream-keyed DAG's nonces
// complete and in order, then the row flipped in one unit; a row that already is a chunk DAG
// answers promoted false. Its refusals unchanged. Keys are not asked for: a node holds a DAG
// whether or not it can read it (sealed_dag_readiness says which).
PromotedDag promote_adopted_manifest_to_dag(const AdoptEngine& engine,
                                            const federation::BlobHash& sha256,
                                            std::string_view viewer,
                                            const std::optional<federation::BlobBytes>& aad);

}  // namespace fenra::engine
