/*
 * Checks a run of chunks offered to a stream, turns the acceptable ones into slots of bindable
 * values, and folds the verdict on each slot back into one answer per chunk. check_stream_append
 * throws for a fault of the whole run, whereas prepare_stream_slots records a BlobError as the
 * answer of the one chunk that caused it, so its neighbours go on. judge_stream_claim compares the
 * run with the stored stream's cohort, community and owner. assemble_slot_answers needs both
 * results of the preparation, with the verdicts in slot order. Slots point into the run's bytes,
 * so the run must outlive them.
 */
#include "fenra/store/common/blob/stream_append.hpp"
#include "fenra/store/common/blob/stream_seal.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <variant>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::blob {

namespace {

using federation::BlobError;
using federation::blob::kAtRestOverheadBytes;
using federation::blob::optional_debug;
using federation::blob::quoted_debug;

// Upper bound for each u64 that is bound to a signed 64-bit column; a larger value would turn
// negative in the cast.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Hex digits of either case count, so an upper-case digest matches too. The cast to unsigned char
// matters because std::isxdigit is undefined for negative char values.
bool sha256_shaped(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::string stream_epoch(const federation::StreamAppend& run) {
  return "(stream_id=" + run.stream_id + ", epoch=" + std::to_string(run.epoch) + ")";
}

// The chunk floor and address of one chunk; a refusal is that chunk's answer.
PreparedSlot prepare_chunk_slot(const federation::StreamAppend& run, std::size_t index,
                                std::string_view column_type) {
  const federation::ChunkAppend& chunk = run.chunks[index];
  if (std::holds_alternative<federation::blob_body::External>(chunk.body)) {
    throw BlobError::invalid_argument(
        "put_blob_chunk: External chunk body not supported in this cut \u2014 a live chunk's SHA "
        "is computed from its inline bytes (Cut C1a)");
  }
  if (std::holds_alternative<federation::blob_body::ChunkDag>(chunk.body)) {
    throw BlobError::invalid_argument(
        "put_blob_chunk: chunk body is itself a ChunkDag \u2014 you cannot chunk a chunk");
  }
  // External and ChunkDag bodies have been refused by now. Any other non-inline body would make
  // std::get throw std::bad_variant_access, which prepare_stream_slots does not catch.
  const federation::BlobBytes& bytes = std::get<federation::blob_body::Inline>(chunk.body).bytes;
  const std::uint64_t n = bytes.size();
  // Plaintext is stored as it is, so the declared size must equal the stored size exactly.
  if (run.tier == federation::CryptoTier::Plaintext) {
    if (chunk.plaintext_size != n) {
      throw BlobError::invalid_argument("chunk floor: a plaintext chunk of " + std::to_string(n) +
                                        " bytes declared plaintext_size " +
                                        std::to_string(chunk.plaintext_size) +
                                        " (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
  } else {
    // The envelope's shape is checked before its size, so unsealed bytes are reported as such and
    // not as a size mismatch.
    if (std::optional<std::string> fault = federation::blob::at_rest_envelope_fault(bytes)) {
      throw BlobError::invalid_argument(
          "chunk floor: a " + std::string(federation::crypto_tier_label(run.tier)) +
          "-tier chunk body is not an at-rest envelope (" + *fault +
          ") \u2014 the floor refuses to record a sealed tier over bytes that are not sealed "
          "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
    // The first test guards the unsigned subtraction, which would wrap for a body shorter than the
    // overhead. A body of kAtRestOverheadBytes + 100 bytes must declare a plaintext_size of 100.
    if (n < kAtRestOverheadBytes || n - kAtRestOverheadBytes != chunk.plaintext_size) {
      const std::string carried = n < kAtRestOverheadBytes
                                      ? std::string("None")
                                      : "Some(" + std::to_string(n - kAtRestOverheadBytes) + ")";
      throw BlobError::invalid_argument(
          "chunk floor: a sealed chunk of " + std::to_string(n) +
          " stored bytes declared plaintext_size " + std::to_string(chunk.plaintext_size) +
          "; the envelope carries " + carried + " (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
    }
  }
  PreparedSlot slot;
  slot.index = index;
  // The digest is taken over the stored bytes, so for a sealed tier it addresses the envelope and
  // not the plaintext.
  slot.sha256 = crypto::sha256(bytes);
  // Both range checks must come before the casts below, since 2^63 would otherwise be bound as a
  // negative number.
  if (chunk.seq > kMaxSigned) {
    throw BlobError::invalid_argument(
        "put_blob_chunk: seq exceeds i64 \u2014 federation_stream_chunks.seq is " +
        std::string(column_type));
  }
  if (chunk.plaintext_size > kMaxSigned) {
    throw BlobError::invalid_argument("put_blob_chunk: plaintext_size exceeds i64");
  }
  slot.seq = static_cast<std::int64_t>(chunk.seq);
  slot.plaintext_size = static_cast<std::int64_t>(chunk.plaintext_size);
  // Borrowed, not copied: the pointer leads into run.chunks and dangles once the run is destroyed
  // or its chunks are reallocated.
  slot.bytes = &bytes;
  return slot;
}

}  // namespace

// Clamps instead of refusing: 2^63 becomes 2^63 - 1. Use it where a capped number is acceptable;
// values that must be exact, such as seq and epoch, are range-checked and refused instead.
std::int64_t saturated(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min(value, kMaxSigned));
}

// Run this before prepare_stream_slots: a throw here rejects the whole run, with no answers for
// single chunks.
void check_stream_append(const federation::StreamAppend& run, std::string_view column_type) {
  federation::blob::check_storage_floor(run.cohort_scope, run.tier);
  if (sha256_shaped(run.stream_id)) {
    throw BlobError::invalid_argument(
        "stream_id " + run.stream_id +
        " is shaped like a SHA-256; that name is reserved for the one-leaf log of the inline "
        "blob it names (FenraPersist#953) \u2014 name the stream anything else");
  }
  // Chunks with other body kinds add no size but still count in run.chunks.size(). They are
  // refused one by one later, in prepare_chunk_slot.
  std::vector<std::uint64_t> inline_sizes;
  for (const federation::ChunkAppend& chunk : run.chunks) {
    if (const auto* body = std::get_if<federation::blob_body::Inline>(&chunk.body)) {
      inline_sizes.push_back(body->bytes.size());
    }
  }
  federation::blob::check_adopt_sealed_chunks_batch(run.chunks.size(), inline_sizes);
  if (run.slot && run.chunks.size() != 1) {
    throw BlobError::invalid_argument(
        "put_blob_chunk: a stream-keyed append names one STREAM-nonce slot and carries one "
        "chunk, not " +
        std::to_string(run.chunks.size()));
  }
  if (run.epoch > kMaxSigned) {
    throw BlobError::invalid_argument(
        "put_blob_chunk: epoch exceeds i64 \u2014 federation_stream_chunks.epoch is " +
        std::string(column_type));
  }
}

// Resets `answers` to one entry per chunk and fills in the refused ones. The returned slots keep
// chunk order but skip refusals: if the second of three chunks is refused, the slots carry indexes
// 0 and 2, answers[1] is set, and answers[0] and answers[2] stay empty until
// assemble_slot_answers.
std::vector<PreparedSlot> prepare_stream_slots(
    const federation::StreamAppend& run,
    std::vector<std::optional<federation::ChunkSlotAnswer>>& answers,
    std::string_view column_type) {
  answers.assign(run.chunks.size(), std::nullopt);
  std::vector<PreparedSlot> slots;
  for (std::size_t index = 0; index < run.chunks.size(); ++index) {
    try {
      slots.push_back(prepare_chunk_slot(run, index, column_type));
    } catch (BlobError& refusal) {
      answers[index].emplace(std::move(refusal));
    }
  }
  return slots;
}

// The order of the tests sets which reason is reported: abandonment first, then a cohort or
// community mismatch, then the owner. An empty `refusal` means the append may proceed.
StreamClaim judge_stream_claim(const federation::StreamAppend& run, const StoredStream& stored) {
  StreamClaim claim;
  if (stored.abandoned) {
    claim.refusal = stream_abandoned_text(run.stream_id);
    return claim;
  }
  if (stored.cohort_scope != run.cohort_scope || stored.community_key_id != run.community_key_id) {
    claim.refusal = "put_blob_chunk: stream " + run.stream_id + " belongs to cohort " +
                    stored.cohort_scope + ", community " + optional_debug(stored.community_key_id) +
                    "; this append names cohort " + run.cohort_scope + ", community " +
                    optional_debug(run.community_key_id) +
                    " \u2014 a stream belongs to its first append "
                    "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)";
    return claim;
  }
  // Filled in for each claim that gets this far, even one that is not refused, so the caller has
  // the text at hand.
  claim.another_writer = "put_blob_chunk: stream " + run.stream_id +
                         " belongs to another writer (cohort " + stored.cohort_scope +
                         ", community " + optional_debug(stored.community_key_id) +
                         "); an append by a different key is refused at its first chunk "
                         "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)";
  // An owned stream takes appends from its owner's key alone; a run without a writer key compares
  // unequal and is refused. On an unowned stream a run with a key asks to become the owner, and
  // one without a key appends and leaves the stream unowned.
  if (stored.owner_key_id) {
    if (run.writer_key_id != stored.owner_key_id) claim.refusal = claim.another_writer;
  } else if (run.writer_key_id) {
    claim.claim_owner = true;
  }
  return claim;
}

// The size test comes first because std::equal follows the length of held_sha: a longer value
// would read past the slot's digest, and an empty one would match any slot.
bool held_row_names_slot(std::span<const std::uint8_t> held_sha, const PreparedSlot& slot) {
  return held_sha.size() == slot.sha256.size() &&
         std::equal(held_sha.begin(), held_sha.end(), slot.sha256.begin());
}

// Builds the error without throwing it, so that one slot's refusal can sit beside the successes of
// others.
BlobError verdict_error(const federation::StreamAppend& run, const PreparedSlot& slot,
                        SlotVerdict verdict) {
  switch (verdict) {
    case SlotVerdict::kPositionTaken:
      return BlobError::invalid_argument("stream " + run.stream_id + " seq " +
                                         std::to_string(slot.seq) + " already exists");
    case SlotVerdict::kEpochFull:
      return BlobError::invalid_argument("put_blob_chunk: " + stream_epoch(run) +
                                         " is at MAX_CHUNKS_PER_EPOCH (" +
                                         std::to_string(federation::kMaxChunksPerEpoch) +
                                         ") \u2014 roll the epoch (STREAM-nonce counter "
                                         "exhaustion, MRG \u00a710.5.3)");
    case SlotVerdict::kEpochMoved:
      // Only the binding insert yields this verdict, so a binding is present.
      return BlobError::epoch_not_current(run.binding->community_key_id, run.binding->epoch);
    // The counter is printed as 0 when the run has no slot, which avoids reading an empty
    // optional.
    case SlotVerdict::kCounterMoved:
      return BlobError::invalid_argument(
          "stream_counter_moved: " + stream_epoch(run) + " is no longer at counter " +
          std::to_string(run.slot ? run.slot->counter : 0) +
          "; nothing was stored \u2014 re-seal at the current counter (VR 5.3.3.1)");
    case SlotVerdict::kEpochClosed:
      return BlobError::invalid_argument(
          "stream_epoch_closed: " + stream_epoch(run) +
          " is closed or terminated, or holds no stream DEK; a chunk after an epoch's last is "
          "refused (VR 5.3.3.1 append resistance)");
    // kStored is a success and has no refusal text. assemble_slot_answers handles it before
    // calling here, so reaching the final return means a caller broke that rule.
    case SlotVerdict::kStored:
      break;
  }
  return BlobError::backend("put_blob_chunk: a stored slot has no refusal");
}

// verdicts[i] belongs to slots[i] by position, while the index inside the verdict is the chunk's
// place in the run. With slots for chunks 0 and 2, the verdicts (0, kStored) and (2,
// kPositionTaken) give a digest, the refusal kept from the preparation, and an "already exists"
// error. There must be no more verdicts than slots.
std::vector<federation::ChunkSlotAnswer> assemble_slot_answers(
    const federation::StreamAppend& run, const std::vector<PreparedSlot>& slots,
    const std::vector<std::pair<std::size_t, SlotVerdict>>& verdicts,
    std::vector<std::optional<federation::ChunkSlotAnswer>> answers) {
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const auto& [index, verdict] = verdicts[i];
    const PreparedSlot& slot = slots[i];
    if (verdict == SlotVerdict::kStored) {
      answers[index].emplace(slot.sha256);
    } else {
      answers[index].emplace(verdict_error(run, slot, verdict));
    }
  }
  // The result has one entry per chunk in run order; a chunk left without an answer becomes a
  // backend error, so later answers do not shift.
  std::vector<federation::ChunkSlotAnswer> result;
  result.reserve(answers.size());
  for (std::optional<federation::ChunkSlotAnswer>& answer : answers) {
    // Every slot is answered: by its preparation or by its verdict.
    result.push_back(answer ? std::move(*answer)
                            : federation::ChunkSlotAnswer(
                                  BlobError::backend("every slot answered")));
  }
  return result;
}

}  // namespace fenra::store::blob
