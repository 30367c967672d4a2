/*
 * Turns an adopted sealed manifest, held as one inline envelope, into a chunk DAG once its parts
 * are shown to be held. The manifest is opened first, then its pages and chunks are compared with
 * the rows the store has recorded, and version 4 chunks also have their nonces checked for order.
 * Only then is the store asked to promote, and its answer is mapped to a report or an error. The
 * checks before that call read the store and change nothing through it.
 */
#include "fenra/store/common/blob/manifest_promotion.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::store::blob {

namespace {

namespace sr = federation::sealed_read;
using federation::BlobError;
using federation::BlobHash;
using federation::ManifestChunk;

std::string dec(std::uint64_t value) { return std::to_string(value); }

// One stream-keyed chunk as its sealed form places it.
federation::blob::OrderedChunk stream_nonce_position(const sr::SealedStore& store,
                                                     const ManifestChunk& chunk,
                                                     const std::string& manifest_hex) {
  const std::string chunk_hex = base::hex_encode(chunk.sha256);
  // Both optionals are dereferenced in the result below, so a chunk lacking either is refused
  // before its body is fetched.
  if (!chunk.seq || !chunk.epoch) {
    throw BlobError::invalid_argument("manifest " + manifest_hex + " is stream-keyed but chunk " +
                                      chunk_hex + " carries no seq or epoch");
  }
  const std::optional<federation::BlobBody> body = store.blobs.get_blob(chunk.sha256);
  // An absent body and a body that is not inline end the same way, as not held, because the nonce
  // can only be read from envelope bytes at hand.
  const auto* inline_body = body ? std::get_if<federation::blob_body::Inline>(&*body) : nullptr;
  if (!inline_body) throw BlobError::not_held(chunk.sha256);
  // Declared outside the try so the nonce stays readable after the parse. The view is taken over
  // inline_body->bytes, so body has to outlive it.
  federation::at_rest::AtRestEnvelopeView envelope;
  try {
    envelope = federation::at_rest::parse_at_rest_envelope_view(inline_body->bytes);
  } catch (const federation::at_rest::AtRestCryptoError& error) {
    throw BlobError::backend("chunk " + chunk_hex + " is not an at-rest envelope (" +
                             error.what() + ")");
  }
  // A STREAM nonce: the chunk's counter big-endian in bytes 7 to 10, its epoch's last-chunk
  // flag in byte 11.
  const federation::at_rest::Nonce& nonce = envelope.nonce;
  // The flag byte may be 0 or 1; any other value means the nonce was not laid out this way, and
  // the counter bytes would be meaningless.
  if (nonce[11] > 1) {
    throw BlobError::invalid_argument("chunk " + chunk_hex + " of stream-keyed manifest " +
                                      manifest_hex + " carries no STREAM nonce");
  }
  // Each byte is widened to 32 bits before shifting, so the top byte cannot shift into a sign bit.
  // Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  const std::uint32_t counter = (std::uint32_t{nonce[7]} << 24) | (std::uint32_t{nonce[8]} << 16) |
                                (std::uint32_t{nonce[9]} << 8) | std::uint32_t{nonce[10]};
  return {*chunk.seq, *chunk.epoch, counter, nonce[11] == 1};
}

// The chunks of stream-keyed manifests complete and in order, epoch by epoch.
void check_stream_nonces(const sr::SealedStore& store, const BlobHash& sha256,
                         const std::string& manifest_hex,
                         const std::vector<ManifestChunk>& stream_keyed) {
  std::vector<federation::blob::OrderedChunk> positions;
  positions.reserve(stream_keyed.size());
  for (const ManifestChunk& chunk : stream_keyed) {
    // Stays outside the try below, so a chunk that is not held or is no envelope keeps its own
    // kind of error and is not recast as an invalid argument.
    positions.push_back(stream_nonce_position(store, chunk, manifest_hex));
  }
  // Puts the chunks of all pages into one sequence by seq before the order check. Being stable,
  // the sort leaves chunks with equal seq in manifest order.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  try {
    federation::blob::check_chunk_dag_order(sha256, positions);
  } catch (const BlobError& refusal) {
    // A DAG out of order is the caller's to repair, not a store failure.
    throw BlobError::invalid_argument(refusal.what());
  }
}

void append(std::vector<ManifestChunk>& to, const std::vector<ManifestChunk>& chunks) {
  to.insert(to.end(), chunks.begin(), chunks.end());
}

}  // namespace

// Compares each manifest chunk with the row held at its seq: first the hash, then plaintext size,
// tier and epoch. The first difference throws, so returning means every chunk passed. Rows in held
// that the manifest does not name go unnoticed here; the count passed to the promotion covers
// those. An empty span passes.
void check_manifest_chunks_held(const HeldChunks& held, std::span<const ManifestChunk> chunks,
                                const BlobHash& manifest_sha256, std::string_view stream_id,
                                federation::CryptoTier tier) {
  const std::string stream(stream_id);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ManifestChunk& chunk = chunks[i];
    if (!chunk.seq) {
      throw BlobError::invalid_argument("manifest chunk [" + dec(i) + "] of " +
                                        base::hex_encode(manifest_sha256) +
                                        " carries no seq: not a positioned sealed manifest");
    }
    const std::string at = "chunk seq " + dec(*chunk.seq) + " of stream " + stream;
    const auto found = held.find(*chunk.seq);
    if (found == held.end()) {
      throw BlobError::invalid_argument(
          "chunk seq " + dec(*chunk.seq) + " (" + base::hex_encode(chunk.sha256) + ") of stream " +
          stream + " is not held: fetch it by that sha and adopt it at (stream_id, seq) with "
          "plaintext_size " + dec(chunk.size) + " before promoting (adopt_sealed_chunk)");
    }
    const federation::StreamChunk& row = found->second;
    // The seq alone proves nothing about content: another chunk may have been adopted at the same
    // position.
    if (row.chunk_sha != chunk.sha256) {
      throw BlobError::invalid_argument(at + " is held as " + base::hex_encode(row.chunk_sha) +
                                        " but the manifest names " +
                                        base::hex_encode(chunk.sha256));
    }
    if (row.plaintext_size != chunk.size) {
      throw BlobError::invalid_argument(at + " was adopted with plaintext_size " +
                                        dec(row.plaintext_size) + " but the manifest says " +
                                        dec(chunk.size));
    }
    if (row.crypto_tier != tier) {
      throw BlobError::invalid_argument(
          at + " is recorded at tier " + std::string(federation::crypto_tier_label(row.crypto_tier)) +
          " but the manifest is at " + std::string(federation::crypto_tier_label(tier)));
    }
    // The epoch is compared only if the manifest chunk carries one; a chunk without an epoch
    // accepts whatever the row records.
    if (chunk.epoch && row.epoch != *chunk.epoch) {
      throw BlobError::invalid_argument(at + " was adopted at epoch " + dec(row.epoch) +
                                        " but the manifest says " + dec(*chunk.epoch) +
                                        ": adopt it at the manifest's epoch");
    }
  }
}

// Safe to repeat: a manifest already stored as a DAG returns its counts without setting promoted,
// both at the early test and when the store reports kAlreadyDag. Failures throw, so a returned
// report means the manifest is a DAG by then.
PromotionReport promote_adopted_manifest_to_dag(
    const sr::SealedStore& store, const BlobHash& sha256, std::string_view viewer_key_id,
    const std::optional<federation::at_rest::ByteView>& caller_aad) {
  const sr::SealedManifest opened =
      sr::open_sealed_manifest(store, sha256, viewer_key_id, caller_aad);
  const federation::blob::ParsedManifest& manifest = opened.manifest;
  PromotionReport report;
  report.sha256_hex = base::hex_encode(sha256);
  report.total_size = manifest.total_size;
  if (manifest.is_root()) {
    for (const federation::blob::ManifestChild& child : manifest.children) {
      // A root lists pages rather than chunks, so its total is the sum of what the pages declare:
      // children of 100, 100 and 7 chunks give 207.
      report.chunk_count += child.chunk_count;
    }
  } else {
    report.chunk_count = manifest.chunks.size();
  }
  const std::string stream_id = manifest.stream_id.value_or("");
  if (opened.head.storage_kind == "chunk_dag") return report;

  HeldChunks held;
  for (federation::StreamChunk& chunk : store.blobs.stream_chunks(stream_id).chunks) {
    // The key is copied out first because the row itself is moved into the map.
    const std::uint64_t seq = chunk.seq;
    held.emplace(seq, std::move(chunk));
  }
  // The opened manifest names its chunks at the row's tier (the open holds a flat manifest's
  // chunk_tier and every page's to it).
  const federation::CryptoTier tier = opened.head.crypto_tier;
  // Gathers chunks from version 4 manifests only; if it stays empty, no chunk body is read for a
  // nonce check.
  std::vector<ManifestChunk> stream_keyed;
  if (manifest.is_root()) {
    // Every page must be recorded at its own index before any is opened.
    std::map<std::uint64_t, BlobHash> recorded;
    for (const federation::ManifestChildRow& row : store.blobs.manifest_children(sha256)) {
      recorded.emplace(row.child_index, row.child_sha256);
    }
    for (std::size_t i = 0; i < manifest.children.size(); ++i) {
      const BlobHash& child = manifest.children[i].sha256;
      const auto found = recorded.find(i);
      // The position in the root must equal the recorded index. With three children and rows at 0
      // and 1 only, child 2 is refused here, and so is a right hash recorded at the wrong index.
      if (found == recorded.end() || found->second != child) {
        throw BlobError::invalid_argument(
            "child " + dec(i) + " (" + base::hex_encode(child) + ") of manifest " +
            report.sha256_hex +
            " is not held: fetch it by that sha and adopt it with adopt_sealed_manifest_child "
            "before promoting");
      }
    }
    for (std::uint64_t i = 0; i < manifest.children.size(); ++i) {
      const federation::blob::ParsedManifest page =
          sr::open_manifest_child(store, manifest, viewer_key_id, i, caller_aad);
      // The outer manifest's hash is passed for each page, so an error names the blob being
      // promoted and not the page.
      check_manifest_chunks_held(held, page.chunks, sha256, stream_id, tier);
      if (page.v == 4) append(stream_keyed, page.chunks);
    }
  } else {
    check_manifest_chunks_held(held, manifest.chunks, sha256, stream_id, tier);
    if (manifest.v == 4) stream_keyed = manifest.chunks;
  }
  if (!stream_keyed.empty()) check_stream_nonces(store, sha256, report.sha256_hex, stream_keyed);

  // Clamped to the signed 64-bit maximum, so an oversized declared count cannot turn negative if
  // the store handles it as a signed number.
  const std::uint64_t expected =
      std::min<std::uint64_t>(report.chunk_count, std::numeric_limits<std::int64_t>::max());
  // The store decides afresh, since rows may have changed after the reads above. The count matters
  // too: a stream holding 5 chunk rows for a manifest of 4 passes the per-chunk checks and can be
  // refused only here.
  const federation::ManifestPromotion outcome =
      store.blobs.promote_adopted_manifest(sha256, stream_id, expected);
  using Kind = federation::ManifestPromotion::Kind;
  switch (outcome.kind) {
    case Kind::kPromoted:
      report.promoted = true;
      return report;
    case Kind::kAlreadyDag:
      return report;  // another promotion finished in between
    case Kind::kAbsent:
      throw BlobError::not_held(sha256);
    case Kind::kPlaintextTier:
      throw BlobError::invalid_argument(
          "blob " + report.sha256_hex +
          " is recorded at the plaintext tier: a plaintext DAG is stored through put_blob_chunks, "
          "never promoted");
    case Kind::kCountMismatch:
      throw BlobError::invalid_argument("blob " + report.sha256_hex + ": stream " + stream_id +
                                        " holds " + std::to_string(outcome.chunk_count) +
                                        " chunk row(s) but the manifest names " + dec(expected) +
                                        "; adopt every chunk at (stream_id, seq) first");
    case Kind::kOtherKind:
      // Leaves the switch for the throw below, which names the storage kind the store found.
      break;
  }
  throw BlobError::invalid_argument("blob " + report.sha256_hex + " is a " +
                                    outcome.storage_kind +
                                    " row: only an adopted inline envelope is promoted");
}

}  // namespace fenra::store::blob
