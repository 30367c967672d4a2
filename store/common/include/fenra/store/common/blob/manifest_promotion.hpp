#pragma once

// The promotion of an adopted sealed manifest into a chunk DAG, written once over BlobStorage
// for every relational backend: the manifest opened as the viewer, every chunk it names proved
// held at its stream position, the STREAM nonces of a stream-keyed DAG proved complete and in
// order, then the backend's one promotion unit (promote_adopted_manifest), whose outcome is
// worded here. The backends differ only in that unit, in stream_chunks and in
// manifest_children.
//
// Blocking: runs on the caller's thread, one store operation at a time, holding no lock across
// them; the promotion unit re-reads the row and recounts the stream's chunks under its own
// lock, so two concurrent promotions of one manifest answer promoted once.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::store::blob {

struct PromotionReport {
  std::string sha256_hex;  // the manifest's address, lower-case hex
  bool promoted = false;   // false: the row already was a chunk DAG
  std::uint64_t chunk_count = 0;  // a flat manifest's chunks; a root's children's counts summed
  std::uint64_t total_size = 0;   // the manifest's total_size
  bool operator==(const PromotionReport&) const = default;
};

// The stream's chunk rows by seq, as stream_chunks listed them.
using HeldChunks = std::map<std::uint64_t, federation::StreamChunk>;

// Every chunk of `chunks` (a flat manifest's, or one page's) held at (stream_id, seq) with the
// named address, plaintext size and tier `tier`, and at the named epoch when one is named. The
// first chunk that is not, in list order, is BlobError invalid argument: "manifest chunk [{i}]
// of {manifest} carries no seq: not a positioned sealed manifest", "chunk seq {seq} ({sha}) of
// stream {stream} is not held: fetch it by that sha and adopt it at (stream_id, seq) with
// plaintext_size {size} before promoting (adopt_sealed_chunk)", "chunk seq {seq} of stream
// {stream} is held as {held} but the manifest names {sha}", "... was adopted with plaintext_size
// {held} but the manifest says {size}", "... is recorded at tier {held} but the manifest is at
// {tier}", "... was adopted at epoch {held} but the manifest says {epoch}: adopt it at the
// manifest's epoch". Reads nothing.
void check_manifest_chunks_held(const HeldChunks& held,
                                std::span<const federation::ManifestChunk> chunks,
                                const federation::BlobHash& manifest_sha256,
                                std::string_view stream_id, federation::CryptoTier tier);

// Opens the manifest at `sha256` as `viewer` (open_sealed_manifest's refusals, unchanged). A row
// that already is a chunk DAG answers promoted false and nothing else is read. Otherwise, in
// order: stream_chunks; for a paged root its recorded children (manifest_children; invalid
// argument "child {i} ({child}) of manifest {root} is not held: fetch it by that sha and adopt it
// with adopt_sealed_manifest_child before promoting" for the first child the relation lacks at
// its index), then each page opened (open_manifest_child's refusals); check_manifest_chunks_held
// over every chunk; for the chunks of stream-keyed (v4) manifests: a seq and an epoch each
// (invalid argument "manifest {root} is stream-keyed but chunk {chunk} carries no seq or
// epoch"), the stored chunk (get_blob; not held naming the chunk when absent or not inline), its
// envelope (backend "chunk {chunk} is not an at-rest envelope ({cause})"), a STREAM nonce (invalid
// argument "chunk {chunk} of stream-keyed manifest {root} carries no STREAM nonce") and, over all
// of them by seq, check_chunk_dag_order (its display text as invalid argument). Last the
// promotion unit: not held naming the manifest when its row is gone; invalid argument "blob {}
// is recorded at the plaintext tier: a plaintext DAG is stored through put_blob_chunks, never
// promoted", "blob {}: stream {} holds {n} chunk row(s) but the manifest names {m}; adopt every
// chunk at (stream_id, seq) first" and "blob {} is a {kind} row: only an adopted inline envelope
// is promoted". Nothing is written before the unit but the access counts of the chunks read.
PromotionReport promote_adopted_manifest_to_dag(
    const federation::sealed_read::SealedStore& store, const federation::BlobHash& sha256,
    std::string_view viewer_key_id,
    const std::optional<federation::at_rest::ByteView>& caller_aad);

}  // namespace fenra::store::blob
