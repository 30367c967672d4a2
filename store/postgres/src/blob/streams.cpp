// put_blob_chunk on PostgreSQL: an append run of one to 64 chunks of one stream, in one
// transaction. The run claims or checks the stream row first (a refusal of the stream fails the
// whole run and stores nothing); then each chunk is stored or refused alone, so a refused chunk
// leaves no blob row, counter increment or binding behind while the others go on. A run in
// which no chunk is stored rolls back entirely, the stream row included.
//
// Two ways to the same verdicts. A run that neither adopts nor names a STREAM-nonce slot is
// batched: one read of the run's positions already held and of the epoch's count decides every
// chunk's verdict before anything is written, then the stored chunks go in as one multi-row
// statement per table (blob rows, the counter's increment, index rows, and the epoch bindings
// of a run that binds). Each write's outcome is checked against that decision; a writer that
// got in between the read and the writes (the counter moved, a position got taken), or a
// binding the guard refuses or finds present, makes the transaction roll back, and the run
// starts over the second way. Every other run, and a batch that started over, runs each chunk
// inside its own savepoint, its refusals decided by the statements themselves. Both ways name a
// failing statement by the same steps ("blob insert", "epoch counter", "index insert", "bind").
//
// A run that binds its chunks to a community epoch first takes that community's advisory lock,
// so the binding's check of the key state and current epoch cannot interleave with a rotation or
// a key-state move. Two runs of one stream meet on row locks: the stream row's insert-if-absent
// waits for a concurrent first append to end, and the (stream, epoch) counter's upsert for a
// concurrent increment, so each run counts after the other's commit. Of two writers of one
// STREAM-nonce slot the second finds the counter moved and stores nothing.
//
// The stream reads: stream_chunks reads the stream row, its chunks and its largest signed tree
// size in one repeatable-read snapshot, so the three agree while appends go on.

#include <algorithm>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/stream_append.hpp"
#include "fenra/store/common/blob/stream_rows.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::digest;
using blob::run;
using blob::run_plain;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;
using store::blob::PreparedSlot;
using store::blob::RawStreamChunkRow;
using store::blob::saturated;
using Verdict = store::blob::SlotVerdict;

namespace {

// The run's step labels: a failing statement is BlobError backend "{label}: {cause}".
constexpr std::string_view kBegin = "begin tx";
constexpr std::string_view kStreamRowStep = "put_blob_chunk stream row";
constexpr std::string_view kStreamHeadStep = "put_blob_chunk stream head";
constexpr std::string_view kStreamAdoptStep = "put_blob_chunk stream adopt";
constexpr std::string_view kSavepointStep = "put_blob_chunk savepoint";
constexpr std::string_view kReleaseStep = "put_blob_chunk release";
constexpr std::string_view kRollbackStep = "put_blob_chunk rollback to savepoint";
constexpr std::string_view kCommitStep = "put_blob_chunk commit";

constexpr std::string_view kClaimStream =
    "INSERT INTO fenralens.federation_streams (stream_id, cohort_scope, community_key_id, "
    "owner_key_id, created_at) VALUES ($1, $2, $3, $4, now()) ON CONFLICT (stream_id) DO NOTHING";
constexpr std::string_view kReadStream =
    "SELECT cohort_scope, community_key_id, owner_key_id, abandoned_at IS NOT NULL AS abandoned "
    "FROM fenralens.federation_streams WHERE stream_id = $1";
constexpr std::string_view kClaimOwner =
    "UPDATE fenralens.federation_streams SET owner_key_id = $2 WHERE stream_id = $1 AND "
    "owner_key_id IS NULL";
constexpr std::string_view kHeldAtSeq =
    "SELECT chunk_sha, epoch FROM fenralens.federation_stream_chunks WHERE stream_id = $1 AND "
    "seq = $2";
constexpr std::string_view kInsertChunkBlob =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, 'inline', $2, "
    "NULL, $3, NULL, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kCountUp =
    "INSERT INTO fenralens.federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES "
    "($1, $2, 1) ON CONFLICT (stream_id, epoch) DO UPDATE SET chunk_count = "
    "fenralens.federation_stream_epoch_counts.chunk_count + 1 RETURNING chunk_count";
constexpr std::string_view kEpochOpen =
    "SELECT EXISTS(SELECT 1 FROM fenralens.federation_stream_deks WHERE stream_id = $1 AND epoch "
    "= $2 AND closed_at IS NULL AND terminated_at IS NULL) AS open";
constexpr std::string_view kTerminateEpoch =
    "UPDATE fenralens.federation_stream_deks SET terminated_at = now(), closed_at = "
    "COALESCE(closed_at, now()) WHERE stream_id = $1 AND epoch = $2 AND terminated_at IS NULL";
constexpr std::string_view kInsertIndexRow =
    "INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
    "size_bytes, created_at, plaintext_size_bytes) VALUES ($1, $2, $3, $4, $5, now(), $6) ON "
    "CONFLICT (stream_id, seq) DO NOTHING";
constexpr std::string_view kBindPlain =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES ($1, $2, $3, $4) ON CONFLICT (at_rest_sha256) DO NOTHING";
// Under the community's advisory lock, taken at the start of the run: a concurrent destroy or
// rotation of the community's keys waits for this run, or this run sees its commit.
constexpr std::string_view kBindGuarded =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT $1::bytea, $2::text, $3::text, $4::bigint WHERE EXISTS (SELECT 1 "
    "FROM "
    "fenralens.federation_community_dek WHERE community_key_id = $2 AND minter_key_id = $3 AND "
    "epoch = $4::bigint AND key_state = 'enabled') AND $4::bigint = COALESCE((SELECT "
    "epoch FROM fenralens.federation_community_dek_epoch WHERE community_key_id = $2 AND "
    "minter_key_id = $3), 0) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kBindingPresent =
    "SELECT EXISTS(SELECT 1 FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 "
    "= $1 AND community_key_id = $2 AND minter_key_id = $3 AND epoch = $4) AS present";

// The batched run's one read before its writes: the run's positions the index already holds
// (rows with a seq) and the epoch's count (the row with a count; none before the epoch's first
// chunk). The run's seq range ($4, $5) bounds the key range the read visits whatever plan the
// server picks, so a long stream costs an append no more than its own positions.
constexpr std::string_view kHeldAndCounted =
    "SELECT seq, NULL::bigint AS chunk_count FROM fenralens.federation_stream_chunks WHERE "
    "stream_id = $1 AND seq >= $4 AND seq <= $5 AND seq = ANY($2::bigint[]) UNION ALL SELECT "
    "NULL, chunk_count FROM fenralens.federation_stream_epoch_counts WHERE stream_id = $1 AND "
    "epoch = $3";
constexpr std::string_view kCountUpBy =
    "INSERT INTO fenralens.federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES "
    "($1, $2, $3) ON CONFLICT (stream_id, epoch) DO UPDATE SET chunk_count = "
    "fenralens.federation_stream_epoch_counts.chunk_count + excluded.chunk_count RETURNING "
    "chunk_count";

constexpr std::string_view kStreamRow =
    "SELECT cohort_scope, community_key_id, owner_key_id FROM fenralens.federation_streams WHERE "
    "stream_id = $1";
constexpr std::string_view kChunkColumns =
    "SELECT c.stream_id, c.seq, c.chunk_sha, c.epoch, c.size_bytes, c.plaintext_size_bytes, "
    "b.crypto_tier, b.cohort_scope FROM fenralens.federation_stream_chunks c JOIN "
    "fenralens.federation_blobs b ON b.sha256 = c.chunk_sha ";
constexpr std::string_view kStreamSthSize =
    "SELECT MAX(tree_size) AS t FROM fenralens.federation_stream_sth WHERE stream_id = $1";

struct TxOutcome {
  std::optional<std::string> refusal;
  std::vector<std::pair<std::size_t, Verdict>> verdicts;
};

// A statement of one chunk's steps, labelled "put_blob_chunk {step}".
PgResult chunk_step(PgConnection& client, std::string_view step, std::string_view sql,
                    std::initializer_list<PgParam> params) {
  return run(client, "put_blob_chunk " + std::string(step), sql, params);
}

void bind_epoch(PgConnection& client, std::string_view step, std::string_view sql,
                const federation::BlobHash& sha256, const federation::BlobEpochBinding& binding) {
  chunk_step(
      client, step, sql,
      {digest(sha256), binding.community_key_id, binding.minter_key_id, saturated(binding.epoch)});
}

// One slot, inside its savepoint.
Verdict insert_slot(PgConnection& client, const federation::StreamAppend& run_,
                    const PreparedSlot& slot) {
  const auto epoch = static_cast<std::int64_t>(run_.epoch);
  bool already_held = false;
  if (run_.adopt) {
    // An adopted chunk the index already names at this position is held already: only its
    // blob row and binding are (re)written below, which restores them after an eviction.
    const PgResult held =
        chunk_step(client, "held position", kHeldAtSeq, {run_.stream_id, slot.seq});
    if (held.rows() > 0) {
      if (!store::blob::held_row_names_slot(column(held, "chunk_sha", &PgResult::bytes), slot)) {
        return Verdict::kPositionTaken;
      }
      already_held = true;
    }
  }
  chunk_step(client, "blob insert", kInsertChunkBlob,
             {digest(slot.sha256), PgParam::borrowed_bytes(*slot.bytes),
              static_cast<std::int64_t>(slot.bytes->size()), run_.cohort_scope,
              federation::crypto_tier_label(run_.tier), run_.writer_key_id});
  if (already_held) {
    if (run_.binding) bind_epoch(client, "repair bind", kBindPlain, slot.sha256, *run_.binding);
    return Verdict::kStored;
  }
  const PgResult up = chunk_step(client, "epoch counter", kCountUp, {run_.stream_id, epoch});
  const std::int64_t count = up.rows() == 1 ? column(up, "chunk_count", &PgResult::int64) : 0;
  if (static_cast<std::uint64_t>(count) > federation::kMaxChunksPerEpoch)
    return Verdict::kEpochFull;
  if (run_.slot) {
    if (count - 1 != static_cast<std::int64_t>(run_.slot->counter)) return Verdict::kCounterMoved;
    if (!run_.slot->last) {
      const PgResult open =
          chunk_step(client, "stream epoch open", kEpochOpen, {run_.stream_id, epoch});
      if (!column(open, "open", &PgResult::boolean)) return Verdict::kEpochClosed;
    } else if (chunk_step(client, "stream epoch terminate", kTerminateEpoch,
                          {run_.stream_id, epoch})
                   .affected() != 1) {
      return Verdict::kEpochClosed;
    }
  }
  const PgResult index =
      chunk_step(client, "index insert", kInsertIndexRow,
                 {run_.stream_id, slot.seq, digest(slot.sha256), epoch,
                  static_cast<std::int64_t>(slot.bytes->size()), slot.plaintext_size});
  if (index.affected() == 0) return Verdict::kPositionTaken;
  if (!run_.binding) return Verdict::kStored;
  const PgResult bound = chunk_step(client, "bind", run_.adopt ? kBindPlain : kBindGuarded,
                                    {digest(slot.sha256), run_.binding->community_key_id,
                                     run_.binding->minter_key_id, saturated(run_.binding->epoch)});
  if (bound.affected() > 0) return Verdict::kStored;
  const PgResult present =
      chunk_step(client, "bind check", kBindingPresent,
                 {digest(slot.sha256), run_.binding->community_key_id, run_.binding->minter_key_id,
                  saturated(run_.binding->epoch)});
  return column(present, "present", &PgResult::boolean) ? Verdict::kStored : Verdict::kEpochMoved;
}

std::optional<std::string> claim_stream(PgConnection& client, const federation::StreamAppend& r) {
  run(client, kStreamRowStep, kClaimStream,
      {r.stream_id, r.cohort_scope, r.community_key_id, r.writer_key_id});
  const PgResult read = run(client, kStreamHeadStep, kReadStream, {r.stream_id});
  if (read.rows() != 1) {
    throw BlobError::backend(std::string(kStreamHeadStep) + ": stream row absent after insert");
  }
  const store::blob::StoredStream stored{column(read, "cohort_scope", &PgResult::text),
                                         column(read, "community_key_id", &PgResult::opt_text),
                                         column(read, "owner_key_id", &PgResult::opt_text),
                                         column(read, "abandoned", &PgResult::boolean)};
  const store::blob::StreamClaim decision = store::blob::judge_stream_claim(r, stored);
  if (decision.refusal) return decision.refusal;
  if (decision.claim_owner &&
      run(client, kStreamAdoptStep, kClaimOwner, {r.stream_id, *r.writer_key_id}).affected() == 0) {
    return decision.another_writer;
  }
  return std::nullopt;
}

// The slots of a batched run, each stored or refused alone, as the batch decides them: a chunk
// past the epoch's cap is refused first, then one at a position already held (before the run
// or by an earlier chunk of it); each stored chunk counts toward the cap of the next.
std::vector<Verdict> batch_verdicts(const std::vector<PreparedSlot>& slots,
                                    std::vector<std::int64_t> held, std::int64_t count) {
  std::vector<Verdict> out;
  out.reserve(slots.size());
  for (const PreparedSlot& slot : slots) {
    if (static_cast<std::uint64_t>(count) + 1 > federation::kMaxChunksPerEpoch) {
      out.push_back(Verdict::kEpochFull);
    } else if (std::find(held.begin(), held.end(), slot.seq) != held.end()) {
      out.push_back(Verdict::kPositionTaken);
    } else {
      out.push_back(Verdict::kStored);
      held.push_back(slot.seq);
      ++count;
    }
  }
  return out;
}

// A run's chunks, batched, inside the transaction the caller opened after the stream claim
// (and, for a run that binds, after the community's lock). Answers false when a write's outcome
// differs from the decision (another writer got in between, a binding was refused or present):
// the caller then rolls back what the batch wrote and runs the chunks one by one.
bool append_batched(PgConnection& client, const federation::StreamAppend& r,
                    const std::vector<PreparedSlot>& slots, TxOutcome& outcome) {
  const auto epoch = static_cast<std::int64_t>(r.epoch);
  std::string seqs = "{";
  std::int64_t lowest = slots.front().seq, highest = slots.front().seq;
  for (const PreparedSlot& slot : slots) {
    if (seqs.size() > 1) seqs += ',';
    seqs += std::to_string(slot.seq);
    lowest = std::min(lowest, slot.seq);
    highest = std::max(highest, slot.seq);
  }
  seqs += '}';
  const PgResult read = chunk_step(client, "held positions", kHeldAndCounted,
                                   {r.stream_id, seqs, epoch, lowest, highest});
  std::vector<std::int64_t> held;
  std::int64_t count = 0;
  for (int row = 0; row < read.rows(); ++row) {
    if (const auto seq = column(read, row, "seq", &PgResult::opt_int64)) {
      held.push_back(*seq);
    } else {
      count = column(read, row, "chunk_count", &PgResult::int64);
    }
  }
  const std::vector<Verdict> verdicts = batch_verdicts(slots, std::move(held), count);
  std::vector<const PreparedSlot*> stored;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    outcome.verdicts.emplace_back(slots[i].index, verdicts[i]);
    if (verdicts[i] == Verdict::kStored) stored.push_back(&slots[i]);
  }
  if (stored.empty()) return true;

  // The blob rows, each digest once (two chunks of the run may carry the same bytes).
  std::vector<PgParam> params{r.cohort_scope, federation::crypto_tier_label(r.tier),
                              r.writer_key_id};
  std::string sql =
      "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
      "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ";
  std::vector<const federation::BlobHash*> written;
  for (const PreparedSlot* slot : stored) {
    if (std::any_of(written.begin(), written.end(),
                    [&](const federation::BlobHash* sha) { return *sha == slot->sha256; })) {
      continue;
    }
    written.push_back(&slot->sha256);
    const std::size_t at = params.size();
    const auto p = [&](std::size_t k) { return "$" + std::to_string(at + k); };
    sql += std::string(written.size() > 1 ? ", (" : "(") + p(1) + ", 'inline', " + p(2) +
           ", NULL, " + p(3) + ", NULL, $1, $2, $3)";
    params.push_back(digest(slot->sha256));
    params.push_back(PgParam::borrowed_bytes(*slot->bytes));  // the run outlives the statement
    params.emplace_back(static_cast<std::int64_t>(slot->bytes->size()));
  }
  sql += " ON CONFLICT (sha256) DO NOTHING";
  run(client, "put_blob_chunk blob insert", sql, params);

  const auto added = static_cast<std::int64_t>(stored.size());
  const PgResult up = chunk_step(client, "epoch counter", kCountUpBy, {r.stream_id, epoch, added});
  if (up.rows() != 1 || column(up, "chunk_count", &PgResult::int64) != count + added) return false;

  params.clear();
  sql =
      "INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
      "size_bytes, created_at, plaintext_size_bytes) VALUES ";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::size_t at = params.size();
    const auto p = [&](std::size_t k) { return "$" + std::to_string(at + k); };
    sql += std::string(i ? ", (" : "(") + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " +
           p(5) + ", now(), " + p(6) + ")";
    params.emplace_back(r.stream_id);
    params.emplace_back(stored[i]->seq);
    params.push_back(digest(stored[i]->sha256));
    params.emplace_back(epoch);
    params.emplace_back(static_cast<std::int64_t>(stored[i]->bytes->size()));
    params.emplace_back(stored[i]->plaintext_size);
  }
  sql += " ON CONFLICT (stream_id, seq) DO NOTHING";
  if (run(client, "put_blob_chunk index insert", sql, params).affected() != added) return false;
  if (!r.binding) return true;

  // Each stored digest bound to the run's epoch under the guard of the one-by-one bind: the
  // epoch enabled and current, checked once for all under the community's lock. A digest
  // bound already, or a guard that refuses, answers fewer rows than digests: the one-by-one
  // run then tells a binding already present from an epoch that moved.
  params.clear();
  params.emplace_back(r.binding->community_key_id);
  params.emplace_back(r.binding->minter_key_id);
  params.emplace_back(saturated(r.binding->epoch));
  sql =
      "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
      "minter_key_id, epoch) SELECT v.sha, $1::text, $2::text, $3::bigint FROM (VALUES ";
  for (std::size_t i = 0; i < written.size(); ++i) {
    sql += std::string(i ? ", ($" : "($") + std::to_string(params.size() + 1) + "::bytea)";
    params.push_back(digest(*written[i]));
  }
  sql +=
      ") AS v(sha) WHERE EXISTS (SELECT 1 FROM fenralens.federation_community_dek WHERE "
      "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3::bigint AND key_state = "
      "'enabled') AND $3::bigint = COALESCE((SELECT epoch FROM "
      "fenralens.federation_community_dek_epoch WHERE community_key_id = $1 AND minter_key_id = "
      "$2), 0) ON CONFLICT (at_rest_sha256) DO NOTHING";
  return run(client, "put_blob_chunk bind", sql, params).affected() ==
         static_cast<std::int64_t>(written.size());
}

RawStreamChunkRow chunk_row(const PgResult& result, int row) {
  RawStreamChunkRow out;
  out.seq = column(result, row, "seq", &PgResult::int64);
  out.chunk_sha = column(result, row, "chunk_sha", &PgResult::bytes);
  out.epoch = column(result, row, "epoch", &PgResult::int64);
  out.size_bytes = column(result, row, "size_bytes", &PgResult::int64);
  out.plaintext_size_bytes = column(result, row, "plaintext_size_bytes", &PgResult::int64);
  out.crypto_tier = column(result, row, "crypto_tier", &PgResult::text);
  out.cohort_scope = column(result, row, "cohort_scope", &PgResult::text);
  return out;
}

}  // namespace

std::vector<federation::ChunkSlotAnswer> PostgresBlobStorage::put_blob_chunk(
    const federation::StreamAppend& run_) const {
  // Whole-run checks, before any database work.
  store::blob::check_stream_append(run_, "BIGINT");
  // Each chunk's preparation; a refusal answers that chunk only.
  std::vector<std::optional<federation::ChunkSlotAnswer>> answers;
  const std::vector<PreparedSlot> slots = store::blob::prepare_stream_slots(run_, answers, "BIGINT");

  TxOutcome outcome;
  PgPool::Client client = take_client(*backend_);
  // A run without adoption or nonce slot tries the batch first; a batch whose writes differ
  // from its decision starts over one chunk at a time.
  bool batched = !slots.empty() && !run_.adopt && !run_.slot;
  for (bool done = false; !done;) {
    outcome = TxOutcome{};
    Transaction tx(*client, kBegin);
    // The run's first statement: every run that binds holds its community's lock to the end,
    // so a live binding's check of the key state and current epoch, and an adopted binding's
    // insert, are ordered against that community's rotations and key-state moves.
    if (run_.binding) blob::lock_community_dek(*client, run_.binding->community_key_id);
    // Held shared until the commit: a seal of this stream waits for the run, or the run for it.
    blob::lock_stream_seal(*client, run_.stream_id, /*exclusive=*/false);
    outcome.refusal = claim_stream(*client, run_);
    done = true;
    if (outcome.refusal) break;
    if (batched) {
      if (!append_batched(*client, run_, slots, outcome)) {
        batched = false;  // the guard rolls back what the batch wrote
        done = false;
        continue;
      }
      const bool any_stored =
          std::any_of(outcome.verdicts.begin(), outcome.verdicts.end(),
                      [](const auto& verdict) { return verdict.second == Verdict::kStored; });
      if (any_stored) tx.commit(kCommitStep);
    } else {
      bool any_stored = false;
      for (const PreparedSlot& slot : slots) {
        run_plain(*client, kSavepointStep, "SAVEPOINT chunk_item");
        // A database error here leaves through the transaction guard, which rolls back the run.
        const Verdict verdict = insert_slot(*client, run_, slot);
        if (verdict == Verdict::kStored) {
          run_plain(*client, kReleaseStep, "RELEASE SAVEPOINT chunk_item");
          any_stored = true;
        } else {
          run_plain(*client, kRollbackStep, "ROLLBACK TO SAVEPOINT chunk_item");
          run_plain(*client, kReleaseStep, "RELEASE SAVEPOINT chunk_item");
        }
        outcome.verdicts.emplace_back(slot.index, verdict);
      }
      if (any_stored)
        tx.commit(kCommitStep);  // otherwise the guard's ROLLBACK leaves nothing behind
    }
  }
  if (outcome.refusal) throw BlobError::invalid_argument(*outcome.refusal);
  return store::blob::assemble_slot_answers(run_, slots, outcome.verdicts, std::move(answers));
}

federation::StreamChunks PostgresBlobStorage::stream_chunks(std::string_view stream_id) const {
  constexpr std::string_view kOp = "stream_chunks";
  std::optional<federation::StreamRow> stream;
  std::vector<RawStreamChunkRow> rows;
  std::optional<std::uint64_t> sth_tree_size;
  {
    // One snapshot: the chunks, the tree size and the stream row; each step labels its failure.
    PgPool::Client client = take_client(*backend_);
    Transaction tx(*client, "begin tx");
    run_plain(*client, "begin tx", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    const PgResult chunks =
        run(*client, kOp, std::string(kChunkColumns) + "WHERE c.stream_id = $1 ORDER BY c.seq ASC",
            {stream_id});
    for (int row = 0; row < chunks.rows(); ++row) rows.push_back(chunk_row(chunks, row));
    const PgResult sth = run(*client, "stream_chunks sth", kStreamSthSize, {stream_id});
    if (const std::optional<std::int64_t> size = column(sth, "t", &PgResult::opt_int64)) {
      sth_tree_size = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
    }
    const PgResult head = run(*client, "stream_chunks head", kStreamRow, {stream_id});
    if (at_most_one(head, "stream_chunks head")) {
      stream = federation::StreamRow{column(head, "cohort_scope", &PgResult::text),
                                     column(head, "community_key_id", &PgResult::opt_text),
                                     column(head, "owner_key_id", &PgResult::opt_text)};
    }
    tx.commit(kOp);
  }
  federation::StreamChunks answer;
  answer.chunks.reserve(rows.size());
  for (const RawStreamChunkRow& row : rows) {
    answer.chunks.push_back(store::blob::decode_stream_chunk_row(row));
  }
  answer.sth_tree_size = sth_tree_size;
  answer.stream = std::move(stream);
  return answer;
}

std::vector<federation::StreamPosition> PostgresBlobStorage::stream_positions_of_chunk(
    const federation::BlobHash& chunk_sha) const {
  constexpr std::string_view kOp = "stream_positions_of_chunk";
  PgPool::Client client = take_client(*backend_, "stream_positions_of_chunk: ");
  const PgResult rows = run(*client, kOp,
                            std::string(kChunkColumns) +
                                "WHERE c.chunk_sha = $1 ORDER BY c.stream_id COLLATE \"C\", c.seq",
                            {digest(chunk_sha)});
  std::vector<federation::StreamPosition> answer;
  answer.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    answer.push_back(
        federation::StreamPosition{column(rows, row, "stream_id", &PgResult::text),
                                   store::blob::decode_stream_chunk_row(chunk_row(rows, row))});
  }
  return answer;
}

std::optional<federation::StreamChunk> PostgresBlobStorage::stream_chunk_at(
    std::string_view stream_id, std::uint64_t seq) const {
  constexpr std::string_view kOp = "stream_chunk_at";
  const std::int64_t bound = store::blob::bound_stream_seq(seq, "BIGINT");
  PgPool::Client client = take_client(*backend_, "stream_chunk_at: ");
  const PgResult rows =
      run(*client, kOp, std::string(kChunkColumns) + "WHERE c.stream_id = $1 AND c.seq = $2",
          {stream_id, bound});
  if (!at_most_one(rows, kOp)) return std::nullopt;
  return store::blob::decode_stream_chunk_row(chunk_row(rows, 0));
}

}  // namespace fenra::store::postgres
