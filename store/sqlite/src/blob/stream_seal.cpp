// seal_stream_with_scope on SQLite: the sealed DAG of a live stream recorded in one
// "BEGIN IMMEDIATE" transaction on the writer. The checks that need no database run first
// (store/common/blob/stream_seal.hpp). Inside the transaction, under the writer's mutex, no
// append can land between the chunk count and the sealed_at stamp, so a stream that moved since
// the caller listed it is refused rather than sealed with a chunk outside its manifest. Every
// refusal leaves through the transaction guard: nothing of the DAG stays behind.

#include <optional>
#include <string>

#include "fenra/store/common/blob/stream_append.hpp"
#include "fenra/store/common/blob/stream_seal.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::BlobError;
using store::blob::saturated;

// Yields 0 or 1 for a stream that exists, and no row for one that does not.
constexpr std::string_view kAbandoned =
    "SELECT abandoned_at IS NOT NULL FROM federation_streams WHERE stream_id = ?1";
// Counts index rows without joining the blobs, so a chunk whose blob row is gone still counts,
// unlike in read_stream_chunk_rows.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1";
// An address already stored keeps its existing row untouched, media type and scope included. The
// author is looked up from the stream's own row and is NULL if there is none.
constexpr std::string_view kInsertRoot =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, 'chunk_dag', ?2, NULL, ?3, ?4, ?5, 0, ?6, ?7, (SELECT owner_key_id FROM "
    "federation_streams WHERE stream_id = ?8)) ON CONFLICT (sha256) DO NOTHING";
// Inserts only if the key for this epoch is enabled and the epoch is the current one for the
// community and minter, where a missing epoch row counts as 0. With a current epoch of 3, a
// binding to 2 selects nothing and inserts nothing.
constexpr std::string_view kBindRoot =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM "
    "federation_community_dek WHERE community_key_id = ?2 AND minter_key_id = ?3 AND epoch = ?4 "
    "AND key_state = 'enabled') AND ?4 = COALESCE((SELECT epoch FROM "
    "federation_community_dek_epoch WHERE community_key_id = ?2 AND minter_key_id = ?3), 0) ON "
    "CONFLICT (at_rest_sha256) DO NOTHING";
// Matches all four values, so a root already bound to another epoch or minter does not pass.
constexpr std::string_view kRootBound =
    "SELECT EXISTS(SELECT 1 FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1 AND "
    "community_key_id = ?2 AND minter_key_id = ?3 AND epoch = ?4)";
constexpr std::string_view kInsertChild =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, 'inline', ?2, NULL, ?3, NULL, ?4, 0, ?5, ?6, (SELECT owner_key_id FROM "
    "federation_streams WHERE stream_id = ?7)) ON CONFLICT (sha256) DO NOTHING";
// Only the root's binding is conditional: the children are bound under the root's verdict.
constexpr std::string_view kBindChild =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kRelateChild =
    "INSERT INTO federation_manifest_children (root_sha256, child_index, child_sha256) VALUES "
    "(?1, ?2, ?3) ON CONFLICT (root_sha256, child_index) DO NOTHING";
// Covers all chunks of the stream with no test of an earlier stamp, so sealing again replaces the
// time.
constexpr std::string_view kStamp =
    "UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1";

// What the transaction decided; a refusal is thrown after the guard has rolled back.
struct SealAnswer {
  enum class Kind { kSealed, kAbandoned, kMoved, kEpochMoved } kind = Kind::kSealed;
  // The chunk count found in the database, set for kMoved and 0 otherwise.
  std::int64_t count = 0;
};

// Serves both kBindRoot and kBindChild, which must therefore keep the same order for their four
// parameters. A caller that needs to know whether a row went in must read changes() before the
// next write on this connection.
void bind_to_epoch(Connection& writer, std::string_view sql, const federation::BlobHash& sha256,
                   const federation::BlobEpochBinding& binding) {
  Statement insert = prepare_with_parameters(writer, sql, 4);
  insert.bind_blob(1, sha256)
      .bind(2, binding.community_key_id)
      .bind(3, binding.minter_key_id)
      .bind(4, saturated(binding.epoch));
  insert.run();
}

// Checks first, then writes root, children and stamp. An early return leaves the transaction
// uncommitted, so its destructor rolls back whatever was written, such as a root inserted before
// its epoch was refused.
SealAnswer seal_tx(Connection& writer, const federation::StreamSealWrite& write,
                   const store::blob::StreamSealBinds& binds, const std::string& now) {
  // Takes the write lock before the first read. A deferred begin would ask for it only at the
  // first INSERT, where it could fail as busy after the checks had already run.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  {
    // The inner blocks end each statement as soon as it has served. On an early return it is
    // released before the transaction's destructor issues ROLLBACK.
    Statement abandoned = prepare_with_parameters(writer, kAbandoned, 1);
    abandoned.bind(1, write.stream_id);
    if (abandoned.step() && abandoned.column_int64(0) != 0) {
      return {SealAnswer::Kind::kAbandoned, 0};
    }
  }
  {
    Statement count = prepare_with_parameters(writer, kCount, 1);
    count.bind(1, write.stream_id);
    const std::int64_t n = count.step() ? count.column_int64(0) : 0;
    // Any difference refuses, fewer chunks as well as more: if the caller listed 5 and the table
    // now holds 6, the answer is kMoved with 6.
    if (n != binds.chunk_count) return {SealAnswer::Kind::kMoved, n};
  }
  const std::string tier(federation::crypto_tier_label(write.tier));
  {
    Statement insert = prepare_with_parameters(writer, kInsertRoot, 8);
    insert.bind_blob(1, write.sha256)
        .bind_blob(2, write.body)
        .bind(3, binds.size_bytes)
        .bind(4, write.media_type)
        .bind(5, now)
        .bind(6, write.cohort_scope)
        .bind(7, tier)
        .bind(8, write.stream_id);
    insert.run();
  }
  if (write.binding) {
    bind_to_epoch(writer, kBindRoot, write.sha256, *write.binding);
    // No change has two causes: the epoch condition failed, or the root was already bound. Only
    // the second is acceptable, and kRootBound tells them apart, so repeating a seal passes even
    // after the epoch has moved on.
    if (writer.changes() == 0) {
      Statement bound = prepare_with_parameters(writer, kRootBound, 4);
      bound.bind_blob(1, write.sha256)
          .bind(2, write.binding->community_key_id)
          .bind(3, write.binding->minter_key_id)
          .bind(4, saturated(write.binding->epoch));
      if (!(bound.step() && bound.column_int64(0) != 0)) return {SealAnswer::Kind::kEpochMoved, 0};
    }
  }
  // Children carry the root's scope, tier and time. A child whose address is already stored keeps
  // its blob row and binding, but is still related to this root under its index.
  for (const federation::StreamSealChild& child : write.children) {
    {
      Statement insert = prepare_with_parameters(writer, kInsertChild, 7);
      insert.bind_blob(1, child.sha256)
          .bind_blob(2, child.envelope)
          .bind(3, static_cast<std::int64_t>(child.envelope.size()))
          .bind(4, now)
          .bind(5, write.cohort_scope)
          .bind(6, tier)
          .bind(7, write.stream_id);
      insert.run();
    }
    if (write.binding) bind_to_epoch(writer, kBindChild, child.sha256, *write.binding);
    Statement relate = prepare_with_parameters(writer, kRelateChild, 3);
    relate.bind_blob(1, write.sha256).bind(2, saturated(child.index)).bind_blob(3, child.sha256);
    relate.run();
  }
  {
    Statement stamp = prepare_with_parameters(writer, kStamp, 2);
    stamp.bind(1, write.stream_id).bind(2, now);
    stamp.run();
  }
  // If COMMIT throws, the guard is not marked done, and its destructor rolls back if the
  // transaction is still open.
  transaction.commit();
  return {};
}

}  // namespace

// The check runs before the writer is taken, so a write it rejects opens no transaction. Refusals
// found inside come back as a SealAnswer, so write_operation sees a normal return and the matching
// error is thrown only here.
void SqliteBlobStorage::seal_stream_with_scope(const federation::StreamSealWrite& write) const {
  const store::blob::StreamSealBinds binds = store::blob::check_stream_seal(write, inline_cap());
  // Taken once, so the blob rows and the sealed_at stamps of one seal carry the same instant.
  const std::string now = stored_instant_text(base::Instant::now());
  const SealAnswer answer = write_operation(
      "seal_stream_with_scope tx", [&](Connection& writer) { return seal_tx(writer, write, binds, now); });
  switch (answer.kind) {
    case SealAnswer::Kind::kSealed:
      return;
    case SealAnswer::Kind::kAbandoned:
      throw BlobError::invalid_argument(store::blob::stream_abandoned_text(write.stream_id));
    case SealAnswer::Kind::kMoved:
      throw store::blob::stream_seal_moved(write.stream_id, answer.count, write.chunk_count);
    case SealAnswer::Kind::kEpochMoved:
      // The binding can be dereferenced here because seal_tx gives kEpochMoved only when one is
      // present.
      throw BlobError::epoch_not_current(write.binding->community_key_id, write.binding->epoch);
  }
}

}  // namespace fenra::store::sqlite
