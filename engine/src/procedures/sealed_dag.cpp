// The sealed chunk-DAG doors of the engine (see sealed_dag.hpp).

#include "fenra/engine/sealed_dag.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/store/common/blob/manifest_promotion.hpp"
#include "procedures/sealed_store.hpp"

namespace fenra::engine {

namespace {

namespace sr = federation::sealed_read;
using federation::BlobError;
using federation::BlobHash;

// The view borrows the bytes, so the optional must outlive it. Absent data stays absent and is not
// turned into an empty view, which would be a present value.
std::optional<federation::at_rest::ByteView> view_of(
    const std::optional<federation::BlobBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return federation::at_rest::ByteView(*bytes);
}

using Sealed = SealedStoreOf;

// What opening a manifest yields. For a root whose pages were not opened, chunks stays empty while
// the manifest still lists its children.
struct Opened {
  sr::SealedManifest manifest;
  std::vector<federation::ManifestChunk> chunks;  // a root's are its children's, in order
};

// Appends the chunks of every page of the opened root, in index order, each page opened as
// the viewer (sealed_read::open_manifest_child's refusals).
void open_pages(const sr::SealedStore& store, std::string_view viewer,
                const std::optional<federation::BlobBytes>& aad, Opened& opened) {
  // A reference into opened.manifest stays valid while the loop grows opened.chunks, because the
  // two are separate members.
  const federation::blob::ParsedManifest& root = opened.manifest.manifest;
  for (std::uint64_t i = 0; i < root.children.size(); ++i) {
    const federation::blob::ParsedManifest page =
        sr::open_manifest_child(store, root, viewer, i, view_of(aad));
    // Pages are appended in index order, which keeps the combined list in the order of the root's
    // children; a page that fails to open throws and the partial list is discarded with its owner.
    opened.chunks.insert(opened.chunks.end(), page.chunks.begin(), page.chunks.end());
  }
}

Opened open_with_chunks(const sr::SealedStore& store, const BlobHash& sha256,
                        std::string_view viewer, const std::optional<federation::BlobBytes>& aad,
                        ChildPages pages = ChildPages::kOpen) {
  Opened out{sr::open_sealed_manifest(store, sha256, viewer, view_of(aad)), {}};
  const federation::blob::ParsedManifest& parsed = out.manifest.manifest;
  // A flat manifest carries its chunks itself, so the pages setting matters only for a root.
  if (!parsed.is_root()) {
    out.chunks = parsed.chunks;
    return out;
  }
  if (pages == ChildPages::kOpen) open_pages(store, viewer, aad, out);
  return out;
}

// The fallback position counts within the span given to chunk_listing. The fifth entry without a
// seq gets 4, whether the span is one page or the joined list of several.
std::uint64_t seq_of(const federation::ManifestChunk& chunk, std::size_t position) {
  return chunk.seq.value_or(position);
}

}  // namespace

// Order and length match the input, which the position fallback relies on: dropping or sorting
// entries beforehand would renumber chunks that carry no seq.
std::vector<OpenedChunk> chunk_listing(std::span<const federation::ManifestChunk> chunks) {
  std::vector<OpenedChunk> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const federation::ManifestChunk& chunk = chunks[i];
    out.push_back({base::hex_encode(chunk.sha256), seq_of(chunk, i), chunk.size, chunk.epoch});
  }
  return out;
}

// Opens the manifest as the viewer and flattens it into plain values that borrow nothing from the
// store, so the result outlives the call.
OpenedSealedManifest open_sealed_manifest_as(const AdoptEngine& engine, const BlobHash& sha256,
                                             std::string_view viewer,
                                             const std::optional<federation::BlobBytes>& aad,
                                             ChildPages pages) {
  // Each entry point below makes this call before it touches the store, and a new one should keep
  // that order.
  resolve_sentinel_for_door(engine);
  // A named local, not a temporary, because it owns the cascade that the stores made from it work
  // with.
  const Sealed sealed(engine);
  const Opened opened = open_with_chunks(sealed.store(), sha256, viewer, aad, pages);
  const federation::blob::ParsedManifest& parsed = opened.manifest.manifest;
  OpenedSealedManifest out;
  out.storage_kind = opened.manifest.head.storage_kind;
  out.stream_id = parsed.stream_id;
  out.total_size = parsed.total_size;
  out.tier = opened.manifest.head.crypto_tier;
  out.version = parsed.v;
  // For a root this is the joined list of all its pages, or empty when the caller asked to leave
  // the pages unopened; the children below are listed in both cases.
  out.chunks = chunk_listing(opened.chunks);
  out.children.reserve(parsed.children.size());
  // A flat manifest has no children, so the loop does nothing and the list stays empty.
  for (std::size_t i = 0; i < parsed.children.size(); ++i) {
    const federation::blob::ManifestChild& child = parsed.children[i];
    out.children.push_back({i, base::hex_encode(child.sha256), child.first_seq, child.last_seq,
                            child.chunk_count, child.size});
  }
  out.inline_bytes_cap = engine.blobs().inline_bytes_cap();
  return out;
}

// Lets a caller walk a large DAG page by page: open the root with its pages left closed, then ask
// for one child index at a time. The root is opened again on every call, so each page is read
// under the same viewer and associated data checks.
std::vector<OpenedChunk> open_sealed_manifest_page_as(
    const AdoptEngine& engine, const BlobHash& sha256, std::uint64_t child_index,
    std::string_view viewer, const std::optional<federation::BlobBytes>& aad) {
  resolve_sentinel_for_door(engine);
  const Sealed sealed(engine);
  const sr::SealedStore store = sealed.store();
  const sr::SealedManifest root = sr::open_sealed_manifest(store, sha256, viewer, view_of(aad));
  // A flat manifest has no pages to index, so the caller is sent to the listing that does return
  // its chunks.
  if (!root.manifest.is_root()) {
    throw BlobError::invalid_argument("blob " + base::hex_encode(sha256) +
                                      " is a v2 manifest: its chunks are listed by "
                                      "open_sealed_manifest_as");
  }
  // The page is a temporary that lives until this full expression ends. That is long enough,
  // because chunk_listing copies everything it needs into its result.
  return chunk_listing(
      sr::open_manifest_child(store, root.manifest, viewer, child_index, view_of(aad)).chunks);
}

// Also serves the custody report, which turns a result that isn't held into a refusal naming the
// chunks in not_held.
sr::SealedDagReadiness sealed_dag_readiness(const AdoptEngine& engine, const BlobHash& sha256,
                                            std::string_view viewer,
                                            const std::optional<federation::BlobBytes>& aad) {
  resolve_sentinel_for_door(engine);
  const Sealed sealed(engine);
  return sr::sealed_dag_readiness(sealed.store(), sha256, viewer, view_of(aad));
}

// The chunks are taken by value and moved on, so a caller that no longer needs them can move them
// in and avoid a copy.
std::vector<federation::ChunkSlotAnswer> adopt_sealed_chunks(
    const AdoptEngine& engine, std::string_view stream_id, std::uint64_t epoch,
    std::vector<federation::blob::SealedChunk> chunks, const AdoptProvenance& provenance) {
  resolve_sentinel_for_door(engine);
  // Adoption works with the engine's directory, audience and hold context directly; unlike the
  // readers above it builds no viewer cascade.
  const federation::blob::AdoptContext context{engine.directory(), engine.audience(),
                                               adopt_hold_context(engine)};
  return federation::blob::adopt_sealed_chunks(engine.blobs(), stream_id, epoch,
                                               std::move(chunks), provenance, context);
}

PromotedDag promote_adopted_manifest_to_dag(const AdoptEngine& engine, const BlobHash& sha256,
                                            std::string_view viewer,
                                            const std::optional<federation::BlobBytes>& aad) {
  resolve_sentinel_for_door(engine);
  const Sealed sealed(engine);
  // The viewer and associated data are needed because the promotion goes through the sealed store;
  // the report is then copied into the engine's own result type.
  const store::blob::PromotionReport report =
      store::blob::promote_adopted_manifest_to_dag(sealed.store(), sha256, viewer, view_of(aad));
  return {report.sha256_hex, report.promoted, report.chunk_count, report.total_size};
}

}  // namespace fenra::engine
