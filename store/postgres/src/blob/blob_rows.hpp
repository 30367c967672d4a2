#pragma once

// The blob rows of the PostgreSQL store (fenralens.federation_blobs): write, read, probe and
// delete, with the chunk-DAG children (federation_manifest_children) and community epoch
// bindings (federation_community_blob_epoch) that a delete takes along. The PostgreSQL
// BlobStorage serves its blob-row operations from here.
//
// A row is written once per digest: every insert ends in ON CONFLICT (sha256) DO NOTHING, so a
// second write of the same digest succeeds and changes nothing (not scope, tier or author).
// get_blob and has_blob bump access_count and last_accessed_at (the server's clock) in the same
// statement that reads the row; blob_head and blob_provenance write nothing.
//
// Each operation takes a client with pool_get_with_retry; a pool failure carries the retry's
// whole StoreError text ("backend: pool get (after 4 attempts): ...") as the BlobError backend
// detail. put_blob_chunks and delete_blob are one transaction each, rolled back on any failure;
// the others are single statements. The argument checks of store_blob_local (storage floor,
// body kind, inline cap, digest of inline bytes, the signed size) run before a client is taken.
//
// Errors: BlobError, with the texts of each operation below. Threads: any number of threads may
// call at once; each call uses its own client.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/common/blob_chunk_row.hpp"

namespace fenra::store::postgres::blob {

// One row of a chunk DAG as put_blob_chunks inserts it (the chunks in manifest order, then the
// root), shared with the SQLite store.
using store::BlobChunkRow;

// The cohort scope of the blob row `sha256`, none when no row holds it; read on a pooled client
// of its own, outside any transaction of the caller. Failures are BlobError backend: the pool's
// whole StoreError text, "blob_cohort_scope: {client error}", "decode column cohort_scope: {}".
// The blob store's blob_cohort_scope and the directory's rendition placement rule both read it.
std::optional<std::string> held_blob_cohort_scope(PostgresBackend& backend,
                                                  const federation::BlobHash& sha256);

class BlobRows {
 public:
  // `inline_cap`: the deployment's largest inline body in bytes.
  BlobRows(std::shared_ptr<PostgresBackend> backend, std::uint64_t inline_cap);

  // Records one row, or keeps the row already there. In order: the storage floor ("storage
  // floor: ..."), a ChunkDag body ("store_blob_local does not accept a ChunkDag body — use
  // put_blob_chunks"), an inline body over the cap or not hashing to `sha256`, an external size
  // above the signed range ("size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT");
  // then the insert ("store_blob_local insert: {}"). The row's media_type is `media_type`, never
  // the body's own.
  void store_blob_local(const federation::BlobHash& sha256, const federation::BlobBody& body,
                        const std::optional<std::string>& media_type, std::string_view cohort_scope,
                        federation::CryptoTier crypto_tier,
                        const std::optional<std::string>& author_key_id) const;

  // Inserts every row in order in one transaction ("begin tx: {}", "put_blob_chunks insert: {}",
  // "put_blob_chunks commit: {}"): a failure leaves none of them. media_type NULL; scope, tier
  // and author take the column defaults. No children rows are written.
  void put_blob_chunks(const std::vector<BlobChunkRow>& rows) const;

  // The body, counting an access; none when absent (nothing changes). A plaintext chunk_dag
  // root comes back parsed; a sealed one as its stored bytes, Inline.
  std::optional<federation::BlobBody> get_blob(const federation::BlobHash& sha256) const;
  // get_blob of each of a JSON array of hex digests found, with no access counted: one
  // statement ("get_blob select: {}").
  std::map<federation::BlobHash, federation::BlobBody> get_blobs_unstamped(
      const std::string& hex_digests) const;
  // The access get_blob counts, once for each of a JSON array of hex digests still held: one
  // statement ("record blob accesses: {}").
  void record_accesses(const std::string& hex_digests) const;
  // Whether the row exists, counting an access when it does.
  bool has_blob(const federation::BlobHash& sha256) const;
  // Kind, tier, scope and size (a negative stored size reads 0), without counting an access.
  std::optional<federation::BlobHead> blob_head(const federation::BlobHash& sha256) const;
  std::optional<federation::BlobProvenance> blob_provenance(const federation::BlobHash& sha256) const;

  // Removes the blob's children that no other root names with their epoch bindings, its own
  // binding, the children relation and the row, in one transaction. true when the blob's own
  // row was deleted.
  bool delete_blob(const federation::BlobHash& sha256) const;

 private:
  std::shared_ptr<PostgresBackend> backend_;
  const std::uint64_t inline_cap_;
};

}  // namespace fenra::store::postgres::blob
