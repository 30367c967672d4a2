// put_blob_chunk on SQLite: an append run of one to 64 chunks of one stream, in one
// transaction on the writer. The run claims or checks the stream row first (a refusal of the
// stream fails the whole run and stores nothing); then each chunk runs inside its own savepoint,
// so a refused chunk leaves no blob row, counter increment or binding behind while the others
// go on. A run in which no chunk is stored rolls back entirely, the stream row included.

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/store/common/blob/stream_append.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// An existing stream row is left as it is, so a run never learns from this statement whether the
// stream was new. claim_stream reads the row back and judges whatever is there.
constexpr std::string_view kClaimStream =
    "INSERT INTO federation_streams (stream_id, cohort_scope, community_key_id, owner_key_id, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (stream_id) DO NOTHING";
constexpr std::string_view kReadStream =
    "SELECT cohort_scope, community_key_id, owner_key_id, abandoned_at FROM federation_streams "
    "WHERE stream_id = ?1";
// The IS NULL condition makes this a compare-and-set: a row that already has an owner is not
// changed, and the caller sees zero changes.
constexpr std::string_view kClaimOwner =
    "UPDATE federation_streams SET owner_key_id = ?2 WHERE stream_id = ?1 AND owner_key_id IS "
    "NULL";
constexpr std::string_view kHeldAtSeq =
    "SELECT chunk_sha, epoch FROM federation_stream_chunks WHERE stream_id = ?1 AND seq = ?2";
constexpr std::string_view kInsertChunkBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0, ?7, ?8, ?9) ON CONFLICT (sha256) DO NOTHING";
// RETURNING gives the count with the new chunk included: 1 for the first chunk of an epoch, 6 when
// five were there before.
constexpr std::string_view kCountUp =
    "INSERT INTO federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES (?1, ?2, "
    "1) ON CONFLICT (stream_id, epoch) DO UPDATE SET chunk_count = chunk_count + 1 RETURNING "
    "chunk_count";
constexpr std::string_view kEpochOpen =
    "SELECT EXISTS(SELECT 1 FROM federation_stream_deks WHERE stream_id = ?1 AND epoch = ?2 AND "
    "closed_at IS NULL AND terminated_at IS NULL)";
// COALESCE keeps the time of an earlier close. The terminated_at condition makes a second
// termination change no row, which the caller takes as a refusal; an epoch that is closed but not
// terminated can still be terminated.
constexpr std::string_view kTerminateEpoch =
    "UPDATE federation_stream_deks SET terminated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), "
    "closed_at = COALESCE(closed_at, strftime('%Y-%m-%d %H:%M:%f', 'now')) WHERE stream_id = ?1 "
    "AND epoch = ?2 AND terminated_at IS NULL";
constexpr std::string_view kInsertIndexRow =
    "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, "
    "created_at, plaintext_size_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT "
    "(stream_id, seq) DO NOTHING";
constexpr std::string_view kBindPlain =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (at_rest_sha256) DO NOTHING";
// Binds only while the key row of this epoch is enabled and the epoch is the minter's current one.
// A minter without an epoch row counts as being at 0, so epoch 0 passes there and epoch 1 does
// not.
constexpr std::string_view kBindGuarded =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM "
    "federation_community_dek WHERE community_key_id = ?2 AND minter_key_id = ?3 AND epoch = ?4 "
    "AND key_state = 'enabled') AND ?4 = COALESCE((SELECT epoch FROM "
    "federation_community_dek_epoch WHERE community_key_id = ?2 AND minter_key_id = ?3), 0) ON "
    "CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kBindingPresent =
    "SELECT EXISTS(SELECT 1 FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1 AND "
    "community_key_id = ?2 AND minter_key_id = ?3 AND epoch = ?4)";

using Verdict = store::blob::SlotVerdict;
using store::blob::PreparedSlot;
using store::blob::saturated;

// The refusal of the stream itself, decided inside the transaction.
struct StreamRefusal {
  std::string text;
};

struct TxOutcome {
  std::optional<StreamRefusal> refusal;
  // Each verdict travels with its slot's own index, so the answers can be matched without relying
  // on the order of this list.
  std::vector<std::pair<std::size_t, Verdict>> verdicts;
};

// Answers whether the first column of the first row is nonzero; no row counts as false. The values
// bind to ?1, ?2 and so on in argument order, because the comma fold runs left to right.
bool flag(Connection& connection, std::string_view sql, const auto&... values) {
  Statement statement = prepare_with_parameters(connection, sql, sizeof...(values));
  int index = 0;
  auto bind_one = [&](const auto& value) {
    ++index;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, BlobHash>) {
      statement.bind_blob(index, value);
    } else {
      statement.bind(index, value);
    }
  };
  (bind_one(values), ...);
  return statement.step() && statement.column_int64(0) != 0;
}

// Serves both kBindPlain and kBindGuarded, so the two must keep the same four parameters in the
// same order. It reports nothing itself: a caller that needs to know whether a row was added reads
// writer.changes() right after it.
void bind_epoch(Connection& writer, std::string_view sql, const BlobHash& sha256,
                const federation::BlobEpochBinding& binding) {
  Statement insert = prepare_with_parameters(writer, sql, 4);
  insert.bind_blob(1, sha256)
      .bind(2, binding.community_key_id)
      .bind(3, binding.minter_key_id)
      .bind(4, saturated(binding.epoch));
  insert.run();
}

// One slot, inside its savepoint.
Verdict insert_stream_chunk_slot(Connection& writer, const federation::StreamAppend& run,
                                 const PreparedSlot& slot, const std::string& now) {
  // A return other than kStored may leave writes behind, such as the blob row or a raised count.
  // Only the caller's ROLLBACK TO removes them, so this must not run without that savepoint.
  const std::int64_t epoch = static_cast<std::int64_t>(run.epoch);
  bool already_held = false;
  if (run.adopt) {
    // An adopted chunk the index already names at this position is held already: only its
    // blob row and binding are (re)written below, which restores them after an eviction.
    Statement held = prepare_with_parameters(writer, kHeldAtSeq, 2);
    held.bind(1, run.stream_id).bind(2, slot.seq);
    if (held.step()) {
      const RowReader reader(held);
      // The position already belongs to another chunk. Stopping here, ahead of the blob insert,
      // means the adopted bytes are not written at all.
      if (!store::blob::held_row_names_slot(blob_column(held, reader.index_of("chunk_sha")), slot)) {
        return Verdict::kPositionTaken;
      }
      already_held = true;
    }
  }
  {
    // Blobs are keyed by their hash, so a hash already stored keeps its row with the scope, tier
    // and author it has. That is no refusal: the slot goes on to be counted and indexed.
    Statement insert = prepare_with_parameters(writer, kInsertChunkBlob, 9);
    insert.bind_blob(1, slot.sha256)
        .bind(2, "inline")
        .bind_blob(3, *slot.bytes)
        .bind(4, std::nullopt)
        .bind(5, static_cast<std::int64_t>(slot.bytes->size()))
        .bind(6, now)
        .bind(7, run.cohort_scope)
        .bind(8, federation::crypto_tier_label(run.tier))
        .bind(9, run.writer_key_id);
    insert.run();
  }
  // This chunk was counted and indexed when it first took the position. Going on would raise the
  // epoch's count a second time for one chunk and then fail on the index row's conflict.
  if (already_held) {
    if (run.binding) bind_epoch(writer, kBindPlain, slot.sha256, *run.binding);
    return Verdict::kStored;
  }
  std::int64_t count = 0;
  {
    Statement up = prepare_with_parameters(writer, kCountUp, 2);
    up.bind(1, run.stream_id).bind(2, epoch);
    if (up.step()) count = up.column_int64(0);
  }
  // The count includes this chunk, so the chunk that brings it to exactly kMaxChunksPerEpoch is
  // still accepted and the next one is refused.
  if (static_cast<std::uint64_t>(count) > federation::kMaxChunksPerEpoch) return Verdict::kEpochFull;
  if (run.slot) {
    // The counter the run was prepared for must equal the number of chunks before this one. With
    // counter 5 the count must now be 6; if another append came first it is 7, and 7 - 1 no longer
    // matches.
    if (count - 1 != static_cast<std::int64_t>(run.slot->counter)) return Verdict::kCounterMoved;
    if (!run.slot->last) {
      if (!flag(writer, kEpochOpen, run.stream_id, epoch)) return Verdict::kEpochClosed;
    } else {
      // The last chunk ends its epoch within the same savepoint, so a refusal further down, such
      // as a taken position, also undoes the termination.
      Statement terminate = prepare_with_parameters(writer, kTerminateEpoch, 2);
      terminate.bind(1, run.stream_id).bind(2, epoch);
      terminate.run();
      if (writer.changes() != 1) return Verdict::kEpochClosed;
    }
  }
  {
    Statement insert = prepare_with_parameters(writer, kInsertIndexRow, 7);
    insert.bind(1, run.stream_id)
        .bind(2, slot.seq)
        .bind_blob(3, slot.sha256)
        .bind(4, epoch)
        .bind(5, static_cast<std::int64_t>(slot.bytes->size()))
        .bind(6, now)
        .bind(7, slot.plaintext_size);
    insert.run();
    // In a run that does not adopt, a taken seq is refused even when it holds the same chunk. The
    // rollback takes back the count raised above.
    if (writer.changes() == 0) return Verdict::kPositionTaken;
  }
  if (!run.binding) return Verdict::kStored;
  // An adopted chunk keeps the epoch it came with, whatever the minter's current epoch is. A chunk
  // written here must be bound to the current, enabled one.
  bind_epoch(writer, run.adopt ? kBindPlain : kBindGuarded, slot.sha256, *run.binding);
  if (writer.changes() > 0) return Verdict::kStored;
  // No row added has two causes: the hash was bound before, or the guard failed. An identical
  // binding already present counts as success; a missing one, or one to another epoch, means
  // kEpochMoved.
  return flag(writer, kBindingPresent, slot.sha256, run.binding->community_key_id,
              run.binding->minter_key_id, saturated(run.binding->epoch))
             ? Verdict::kStored
             : Verdict::kEpochMoved;
}

std::optional<StreamRefusal> claim_stream(Connection& writer, const federation::StreamAppend& run,
                                          const std::string& now) {
  {
    Statement insert = prepare_with_parameters(writer, kClaimStream, 5);
    insert.bind_all(run.stream_id, run.cohort_scope, run.community_key_id, run.writer_key_id, now);
    insert.run();
  }
  Statement read = prepare_with_parameters(writer, kReadStream, 1);
  read.bind(1, run.stream_id);
  // The insert above either added the row or met an existing one in the same transaction, so its
  // absence is a backend fault and not a refusal.
  if (!read.step()) throw federation::BlobError::backend("put_blob_chunk tx: stream row absent after insert");
  const RowReader reader(read);
  store::blob::StoredStream stored{reader.text("cohort_scope"),
                                   reader.optional_text("community_key_id"),
                                   reader.optional_text("owner_key_id"),
                                   reader.optional_text("abandoned_at").has_value()};
  const store::blob::StreamClaim decision = store::blob::judge_stream_claim(run, stored);
  if (decision.refusal) return StreamRefusal{*decision.refusal};
  if (decision.claim_owner) {
    Statement claim = prepare_with_parameters(writer, kClaimOwner, 2);
    // The dereference requires that claim_owner is set only for a run that has a writer key.
    claim.bind(1, run.stream_id).bind(2, *run.writer_key_id);
    claim.run();
    if (writer.changes() == 0) return StreamRefusal{decision.another_writer};
  }
  return std::nullopt;
}

TxOutcome append_stream_chunks_tx(Connection& writer, const federation::StreamAppend& run,
                                  const std::vector<PreparedSlot>& slots, const std::string& now) {
  // Immediate takes SQLite's write lock at the start, so no other connection can commit between
  // the checks below and the writes that depend on them.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  TxOutcome outcome;
  outcome.refusal = claim_stream(writer, run, now);
  if (outcome.refusal) return outcome;  // the guard rolls back: nothing stored
  // One stored chunk is enough to commit. With verdicts stored, taken, stored, the first and third
  // chunks are kept together with the stream row.
  bool any_stored = false;
  for (const PreparedSlot& slot : slots) {
    writer.execute_batch("SAVEPOINT chunk_slot");
    // A database error here leaves through the transaction guard, which rolls back the run.
    const Verdict verdict = insert_stream_chunk_slot(writer, run, slot, now);
    if (verdict == Verdict::kStored) {
      writer.execute_batch("RELEASE chunk_slot");
      any_stored = true;
    } else {
      // ROLLBACK TO undoes the slot's writes but leaves the savepoint open. Without the RELEASE,
      // the next slot's savepoint would nest inside it.
      writer.execute_batch("ROLLBACK TO chunk_slot; RELEASE chunk_slot");
    }
    outcome.verdicts.emplace_back(slot.index, verdict);
  }
  if (any_stored) transaction.commit();  // otherwise the guard's ROLLBACK leaves nothing behind
  return outcome;
}

}  // namespace

std::vector<federation::ChunkSlotAnswer> SqliteBlobStorage::put_blob_chunk(const federation::StreamAppend& run) const {
  // Whole-run checks, before any database work.
  store::blob::check_stream_append(run, "INTEGER");

  // Each chunk's preparation; a refusal answers that chunk only.
  std::vector<std::optional<federation::ChunkSlotAnswer>> answers;
  const std::vector<PreparedSlot> slots = store::blob::prepare_stream_slots(run, answers, "INTEGER");

  // Taken once, so the stream row, the blob rows and the index rows of one run carry the same
  // time.
  const std::string now = stored_instant_text(base::Instant::now());
  const TxOutcome outcome = write_operation("put_blob_chunk tx", [&](Connection& writer) {
    return append_stream_chunks_tx(writer, run, slots, now);
  });
  // Thrown only after the transaction has ended. It replaces the per-chunk answers, including
  // refusals already found during preparation.
  if (outcome.refusal) throw federation::BlobError::invalid_argument(outcome.refusal->text);

  return store::blob::assemble_slot_answers(run, slots, outcome.verdicts, std::move(answers));
}

}  // namespace fenra::store::sqlite
