// put_blob_chunks: a complete plaintext chunk DAG, every chunk and then its manifest, in one
// transaction on the writer. The rows are commons rows (scope, tier and author take the column
// defaults). Every check of the manifest against the bodies runs before any connection is
// taken; inside the transaction an address already stored is kept as it is, and the first
// failing row rolls back every row of the batch.

#include <limits>
#include <utility>
#include <variant>

#include "fenra/federation/blob/manifest.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

using fenra::federation::blob::manifest_canonical_json;

namespace fenra::store::sqlite {

namespace {

constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string hex(const BlobHash& value) { return base::hex_encode(value); }

// The rows of the DAG in insert order: each chunk in manifest order, then the manifest.
std::vector<BlobChunkRow> plan_chunk_dag_rows(const federation::ChunkManifest& manifest,
                                              const std::vector<federation::BlobBody>& bodies,
                                              std::uint64_t inline_cap) {
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const federation::ManifestChunk& chunk : manifest.chunks) {
    overflow = overflow || sum > std::numeric_limits<std::uint64_t>::max() - chunk.size;
    sum += chunk.size;
  }
  if (overflow || sum != manifest.total_size) {
    throw federation::BlobError::invalid_argument("chunk_dag manifest total_size " +
                                      std::to_string(manifest.total_size) +
                                      " != sum of chunk sizes " + std::to_string(sum));
  }
  if (bodies.size() != manifest.chunks.size()) {
    throw federation::BlobError::invalid_argument("put_blob_chunks: " + std::to_string(bodies.size()) +
                                      " chunk bodies supplied but manifest names " +
                                      std::to_string(manifest.chunks.size()) + " chunks");
  }

  std::vector<BlobChunkRow> rows;
  rows.reserve(bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const federation::ManifestChunk& entry = manifest.chunks[i];
    const std::string index = "put_blob_chunks: chunk[" + std::to_string(i) + "]";
    BlobChunkRow row;
    row.sha256 = entry.sha256;
    row.storage_kind = std::string(federation::storage_kind_label(bodies[i]));
    if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&bodies[i])) {
      if (inline_body->bytes.size() > inline_cap) {
        throw federation::BlobError::inline_size_exceeded(inline_body->bytes.size(), inline_cap);
      }
      const BlobHash computed = crypto::sha256(inline_body->bytes);
      if (computed != entry.sha256) {
        throw federation::BlobError::invalid_argument(index + " sha " + hex(computed) +
                                          " does not match manifest entry " + hex(entry.sha256));
      }
      if (inline_body->bytes.size() != entry.size) {
        throw federation::BlobError::invalid_argument(
            index + " is " + std::to_string(inline_body->bytes.size()) +
            " bytes but manifest size is " + std::to_string(entry.size));
      }
      row.bytes_inline = inline_body->bytes;
      row.size_bytes = static_cast<std::int64_t>(inline_body->bytes.size());
    } else if (const auto* external = std::get_if<federation::blob_body::External>(&bodies[i])) {
      if (external->size_bytes > kMaxSigned) {
        throw federation::BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64");
      }
      row.external_ref = external->uri;
      row.size_bytes = static_cast<std::int64_t>(external->size_bytes);
    } else {
      throw federation::BlobError::invalid_argument(index +
                                        " is itself a ChunkDag \u2014 one-level DAG only (no "
                                        "nesting)");
    }
    rows.push_back(std::move(row));
  }

  const std::string canonical = manifest_canonical_json(manifest);
  if (canonical.size() > inline_cap) {
    throw federation::BlobError::inline_size_exceeded(canonical.size(), inline_cap);
  }
  if (manifest.total_size > kMaxSigned) {
    throw federation::BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical.data());
  BlobChunkRow root;
  root.sha256 = crypto::sha256({bytes, canonical.size()});
  root.storage_kind = "chunk_dag";
  root.bytes_inline = BlobBytes(bytes, bytes + canonical.size());
  root.size_bytes = static_cast<std::int64_t>(manifest.total_size);
  rows.push_back(std::move(root));
  return rows;
}

}  // namespace

void SqliteBlobStorage::put_blob_chunks(const federation::ChunkManifest& manifest,
                                        const std::vector<federation::BlobBody>& chunk_bodies) const {
  const std::vector<BlobChunkRow> rows = plan_chunk_dag_rows(manifest, chunk_bodies, inline_cap());
  const base::Instant now = base::Instant::now();
  write_operation("put_blob_chunks tx",
                  [&](Connection& writer) { sqlite::put_blob_chunks(writer, rows, now); });
}

}  // namespace fenra::store::sqlite
