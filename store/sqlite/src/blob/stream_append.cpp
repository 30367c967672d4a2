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
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

using federation::blob::at_rest_envelope_fault;
using federation::blob::check_adopt_sealed_chunks_batch;
using federation::blob::check_storage_floor;
using federation::blob::kAtRestOverheadBytes;
using federation::blob::optional_debug;
using federation::blob::quoted_debug;

namespace {

constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::string_view kClaimStream =
    "INSERT INTO federation_streams (stream_id, cohort_scope, community_key_id, owner_key_id, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (stream_id) DO NOTHING";
constexpr std::string_view kReadStream =
    "SELECT cohort_scope, community_key_id, owner_key_id, abandoned_at FROM federation_streams "
    "WHERE stream_id = ?1";
constexpr std::string_view kClaimOwner =
    "UPDATE federation_streams SET owner_key_id = ?2 WHERE stream_id = ?1 AND owner_key_id IS "
    "NULL";
constexpr std::string_view kHeldAtSeq =
    "SELECT chunk_sha, epoch FROM federation_stream_chunks WHERE stream_id = ?1 AND seq = ?2";
constexpr std::string_view kInsertChunkBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0, ?7, ?8, ?9) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kCountUp =
    "INSERT INTO federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES (?1, ?2, "
    "1) ON CONFLICT (stream_id, epoch) DO UPDATE SET chunk_count = chunk_count + 1 RETURNING "
    "chunk_count";
constexpr std::string_view kEpochOpen =
    "SELECT EXISTS(SELECT 1 FROM federation_stream_deks WHERE stream_id = ?1 AND epoch = ?2 AND "
    "closed_at IS NULL AND terminated_at IS NULL)";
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

// The verdict of one slot inside the transaction.
enum class Verdict {
  kStored,
  kPositionTaken,
  kEpochFull,
  kEpochMoved,
  kCounterMoved,
  kEpochClosed
};

// The refusal of the stream itself, decided inside the transaction.
struct StreamRefusal {
  std::string text;
};

struct PreparedSlot {
  std::size_t index = 0;
  std::int64_t seq = 0;
  BlobHash sha256{};
  const BlobBytes* bytes = nullptr;
  std::int64_t plaintext_size = 0;
};

struct TxOutcome {
  std::optional<StreamRefusal> refusal;
  std::vector<std::pair<std::size_t, Verdict>> verdicts;
};

bool sha256_shaped(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::int64_t saturated(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min(value, kMaxSigned));
}

std::string stream_epoch(const federation::StreamAppend& run) {
  return "(stream_id=" + run.stream_id + ", epoch=" + std::to_string(run.epoch) + ")";
}

// The chunk floor and address of one chunk; a refusal is that chunk's answer.
PreparedSlot prepare_chunk_slot(const federation::StreamAppend& run, std::size_t index) {
  const federation::ChunkAppend& chunk = run.chunks[index];
  if (std::holds_alternative<federation::blob_body::External>(chunk.body)) {
    throw federation::BlobError::invalid_argument(
        "put_blob_chunk: External chunk body not supported in this cut \u2014 a live chunk's SHA "
        "is computed from its inline bytes (Cut C1a)");
  }
  if (std::holds_alternative<federation::blob_body::ChunkDag>(chunk.body)) {
    throw federation::BlobError::invalid_argument(
        "put_blob_chunk: chunk body is itself a ChunkDag \u2014 you cannot chunk a chunk");
  }
  const BlobBytes& bytes = std::get<federation::blob_body::Inline>(chunk.body).bytes;
  const std::uint64_t n = bytes.size();
  if (run.tier == federation::CryptoTier::Plaintext) {
    if (chunk.plaintext_size != n) {
      throw federation::BlobError::invalid_argument("chunk floor: a plaintext chunk of " + std::to_string(n) +
                                        " bytes declared plaintext_size " +
                                        std::to_string(chunk.plaintext_size) +
                                        " (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
  } else {
    if (std::optional<std::string> fault = at_rest_envelope_fault(bytes)) {
      throw federation::BlobError::invalid_argument(
          "chunk floor: a " + std::string(federation::crypto_tier_label(run.tier)) +
          "-tier chunk body is not an at-rest envelope (" + *fault +
          ") \u2014 the floor refuses to record a sealed tier over bytes that are not sealed "
          "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
    if (n < kAtRestOverheadBytes || n - kAtRestOverheadBytes != chunk.plaintext_size) {
      const std::string carried = n < kAtRestOverheadBytes
                                      ? std::string("None")
                                      : "Some(" + std::to_string(n - kAtRestOverheadBytes) + ")";
      throw federation::BlobError::invalid_argument(
          "chunk floor: a sealed chunk of " + std::to_string(n) +
          " stored bytes declared plaintext_size " + std::to_string(chunk.plaintext_size) +
          "; the envelope carries " + carried + " (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
  }
  PreparedSlot slot;
  slot.index = index;
  slot.sha256 = crypto::sha256(bytes);
  if (chunk.seq > kMaxSigned) {
    throw federation::BlobError::invalid_argument(
        "put_blob_chunk: seq exceeds i64 \u2014 federation_stream_chunks.seq is INTEGER");
  }
  if (chunk.plaintext_size > kMaxSigned) {
    throw federation::BlobError::invalid_argument("put_blob_chunk: plaintext_size exceeds i64");
  }
  slot.seq = static_cast<std::int64_t>(chunk.seq);
  slot.plaintext_size = static_cast<std::int64_t>(chunk.plaintext_size);
  slot.bytes = &bytes;
  return slot;
}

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
  const std::int64_t epoch = static_cast<std::int64_t>(run.epoch);
  bool already_held = false;
  if (run.adopt) {
    Statement held = prepare_with_parameters(writer, kHeldAtSeq, 2);
    held.bind(1, run.stream_id).bind(2, slot.seq);
    if (held.step()) {
      const RowReader reader(held);
      const BlobBytes sha = blob_column(held, reader.index_of("chunk_sha"));
      const bool same = sha.size() == 32 &&
                        std::equal(sha.begin(), sha.end(), slot.sha256.begin()) &&
                        reader.int64("epoch") == epoch;
      if (!same) return Verdict::kPositionTaken;
      already_held = true;
    }
  }
  {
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
  if (static_cast<std::uint64_t>(count) > federation::kMaxChunksPerEpoch) return Verdict::kEpochFull;
  if (run.slot) {
    if (count - 1 != static_cast<std::int64_t>(run.slot->counter)) return Verdict::kCounterMoved;
    if (!run.slot->last) {
      if (!flag(writer, kEpochOpen, run.stream_id, epoch)) return Verdict::kEpochClosed;
    } else {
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
    if (writer.changes() == 0) return Verdict::kPositionTaken;
  }
  if (!run.binding) return Verdict::kStored;
  bind_epoch(writer, run.adopt ? kBindPlain : kBindGuarded, slot.sha256, *run.binding);
  if (writer.changes() > 0) return Verdict::kStored;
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
  if (!read.step()) throw federation::BlobError::backend("put_blob_chunk tx: stream row absent after insert");
  const RowReader reader(read);
  const std::string cohort = reader.text("cohort_scope");
  const std::optional<std::string> community = reader.optional_text("community_key_id");
  const std::optional<std::string> owner = reader.optional_text("owner_key_id");
  const std::optional<std::string> abandoned = reader.optional_text("abandoned_at");
  if (abandoned) {
    return StreamRefusal{"stream_abandoned: stream " + run.stream_id +
                         " was abandoned by its owner; its id is tombstoned and never reused "
                         "(FenraPersist#954) \u2014 start a new stream"};
  }
  if (cohort != run.cohort_scope || community != run.community_key_id) {
    return StreamRefusal{"put_blob_chunk: stream " + run.stream_id + " belongs to cohort " +
                         cohort + ", community " + optional_debug(community) +
                         "; this append names cohort " + run.cohort_scope + ", community " +
                         optional_debug(run.community_key_id) +
                         " \u2014 a stream belongs to its first append "
                         "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"};
  }
  const StreamRefusal another_writer{
      "put_blob_chunk: stream " + run.stream_id + " belongs to another writer (cohort " + cohort +
      ", community " + optional_debug(community) +
      "); an append by a different key is refused at its first chunk "
      "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"};
  if (owner) {
    if (run.writer_key_id != owner) return another_writer;
  } else if (run.writer_key_id) {
    Statement claim = prepare_with_parameters(writer, kClaimOwner, 2);
    claim.bind(1, run.stream_id).bind(2, *run.writer_key_id);
    claim.run();
    if (writer.changes() == 0) return another_writer;
  }
  return std::nullopt;
}

TxOutcome append_stream_chunks_tx(Connection& writer, const federation::StreamAppend& run,
                                  const std::vector<PreparedSlot>& slots, const std::string& now) {
  Transaction transaction(writer);
  TxOutcome outcome;
  outcome.refusal = claim_stream(writer, run, now);
  if (outcome.refusal) return outcome;  // the guard rolls back: nothing stored
  bool any_stored = false;
  for (const PreparedSlot& slot : slots) {
    writer.execute_batch("SAVEPOINT chunk_slot");
    // A database error here leaves through the transaction guard, which rolls back the run.
    const Verdict verdict = insert_stream_chunk_slot(writer, run, slot, now);
    if (verdict == Verdict::kStored) {
      writer.execute_batch("RELEASE chunk_slot");
      any_stored = true;
    } else {
      writer.execute_batch("ROLLBACK TO chunk_slot; RELEASE chunk_slot");
    }
    outcome.verdicts.emplace_back(slot.index, verdict);
  }
  if (any_stored) transaction.commit();  // otherwise the guard's ROLLBACK leaves nothing behind
  return outcome;
}

federation::BlobError verdict_error(const federation::StreamAppend& run, const PreparedSlot& slot, Verdict verdict) {
  switch (verdict) {
    case Verdict::kPositionTaken:
      return federation::BlobError::invalid_argument("stream " + run.stream_id + " seq " +
                                         std::to_string(slot.seq) + " already exists");
    case Verdict::kEpochFull:
      return federation::BlobError::invalid_argument("put_blob_chunk: " + stream_epoch(run) +
                                         " is at MAX_CHUNKS_PER_EPOCH (" +
                                         std::to_string(federation::kMaxChunksPerEpoch) +
                                         ") \u2014 roll the epoch (STREAM-nonce counter "
                                         "exhaustion, MRG \u00a710.5.3)");
    case Verdict::kEpochMoved:
      // Only the binding insert yields this verdict, so a binding is present.
      return federation::BlobError::epoch_not_current(run.binding->community_key_id,
                                                     run.binding->epoch);
    case Verdict::kCounterMoved:
      return federation::BlobError::invalid_argument(
          "stream_counter_moved: " + stream_epoch(run) + " is no longer at counter " +
          std::to_string(run.slot ? run.slot->counter : 0) +
          "; nothing was stored \u2014 re-seal at the current counter (VR 5.3.3.1)");
    case Verdict::kEpochClosed:
      return federation::BlobError::invalid_argument(
          "stream_epoch_closed: " + stream_epoch(run) +
          " is closed or terminated, or holds no stream DEK; a chunk after an epoch's last is "
          "refused (VR 5.3.3.1 append resistance)");
    case Verdict::kStored:
      break;
  }
  return federation::BlobError::backend("put_blob_chunk: a stored slot has no refusal");
}

}  // namespace

std::vector<federation::ChunkSlotAnswer> SqliteBlobStorage::put_blob_chunk(const federation::StreamAppend& run) const {
  // Whole-run checks, before any database work.
  check_storage_floor(run.cohort_scope, run.tier);
  if (sha256_shaped(run.stream_id)) {
    throw federation::BlobError::invalid_argument(
        "stream_id " + run.stream_id +
        " is shaped like a SHA-256; that name is reserved for the one-leaf log of the inline "
        "blob it names (FenraPersist#953) \u2014 name the stream anything else");
  }
  std::vector<std::uint64_t> inline_sizes;
  for (const federation::ChunkAppend& chunk : run.chunks) {
    if (const auto* body = std::get_if<federation::blob_body::Inline>(&chunk.body)) {
      inline_sizes.push_back(body->bytes.size());
    }
  }
  check_adopt_sealed_chunks_batch(run.chunks.size(), inline_sizes);
  if (run.slot && run.chunks.size() != 1) {
    throw federation::BlobError::invalid_argument(
        "put_blob_chunk: a stream-keyed append names one STREAM-nonce slot and carries one "
        "chunk, not " +
        std::to_string(run.chunks.size()));
  }
  if (run.epoch > kMaxSigned) {
    throw federation::BlobError::invalid_argument(
        "put_blob_chunk: epoch exceeds i64 \u2014 federation_stream_chunks.epoch is INTEGER");
  }

  // Each chunk's preparation; a refusal answers that chunk only.
  std::vector<std::optional<federation::ChunkSlotAnswer>> answers(run.chunks.size());
  std::vector<PreparedSlot> slots;
  for (std::size_t index = 0; index < run.chunks.size(); ++index) {
    try {
      slots.push_back(prepare_chunk_slot(run, index));
    } catch (federation::BlobError& refusal) {
      answers[index].emplace(std::move(refusal));
    }
  }

  const std::string now = stored_instant_text(base::Instant::now());
  const TxOutcome outcome = write_operation("put_blob_chunk tx", [&](Connection& writer) {
    return append_stream_chunks_tx(writer, run, slots, now);
  });
  if (outcome.refusal) throw federation::BlobError::invalid_argument(outcome.refusal->text);

  for (std::size_t i = 0; i < outcome.verdicts.size(); ++i) {
    const auto& [index, verdict] = outcome.verdicts[i];
    const PreparedSlot& slot = slots[i];
    if (verdict == Verdict::kStored) {
      answers[index].emplace(slot.sha256);
    } else {
      answers[index].emplace(verdict_error(run, slot, verdict));
    }
  }
  std::vector<federation::ChunkSlotAnswer> result;
  result.reserve(answers.size());
  for (std::optional<federation::ChunkSlotAnswer>& answer : answers) {
    // Every slot is answered: by its preparation or by its verdict.
    result.push_back(answer ? std::move(*answer)
                            : federation::ChunkSlotAnswer(federation::BlobError::backend("every slot answered")));
  }
  return result;
}

}  // namespace fenra::store::sqlite
