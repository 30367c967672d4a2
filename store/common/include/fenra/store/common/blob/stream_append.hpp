#pragma once

// The rules of a stream append run (put_blob_chunk) that every relational store shares: the
// whole-run checks, each chunk's floor and address, the stream row's claim decision, the texts
// of each slot's verdict and the assembly of the answers. Each store runs the transaction (the
// stream claim, then each slot in a savepoint of its own) with its own statements.
//
// Pure functions and plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The verdict of one slot inside the transaction.
enum class SlotVerdict {
  kStored,
  kPositionTaken,
  kEpochFull,
  kEpochMoved,
  kCounterMoved,
  kEpochClosed
};

// One chunk that passed its own checks.
struct PreparedSlot {
  std::size_t index = 0;  // its position in the run
  std::int64_t seq = 0;
  federation::BlobHash sha256{};
  const federation::BlobBytes* bytes = nullptr;  // into the run's chunk body
  std::int64_t plaintext_size = 0;
};

// The run's checks before any database work: the storage floor, a stream id shaped like a
// SHA-256, the batch limits, a stream-keyed run of more than one chunk, an epoch above the
// signed range. Throws BlobError invalid argument. `column_type` is the store's word for the
// chunk table's integer columns ("INTEGER", "BIGINT"), named by the width refusals.
void check_stream_append(const federation::StreamAppend& run, std::string_view column_type);

// Each chunk prepared, or its own refusal in `answers` (sized to the run).
std::vector<PreparedSlot> prepare_stream_slots(
    const federation::StreamAppend& run,
    std::vector<std::optional<federation::ChunkSlotAnswer>>& answers,
    std::string_view column_type);

// The stream row as stored, read back after the insert-if-absent of the run's claim.
struct StoredStream {
  std::string cohort_scope;
  std::optional<std::string> community_key_id;
  std::optional<std::string> owner_key_id;
  bool abandoned = false;
};

// The decision on the stream row. `refusal` is the text of a whole-run refusal; otherwise
// `claim_owner` says that the row has no owner and the run's writer must claim it (the store's
// conditional update; when it changes nothing, the run is refused with `another_writer`).
struct StreamClaim {
  std::optional<std::string> refusal;
  bool claim_owner = false;
  std::string another_writer;
};
StreamClaim judge_stream_claim(const federation::StreamAppend& run, const StoredStream& stored);

// Whether the index row already held at an adopted slot's (stream, seq) names this very chunk:
// the same 32-byte digest. Such a slot is the chunk the stream already indexes, whatever epoch
// the run names (a manifest that carries no chunk epochs is pulled at epoch 0, while the index
// keeps the epoch of the chunk's first write): the store restores the blob row and binding that
// an eviction or a loss removed, and leaves the index row and the epoch counts as they are.
// Another digest at that position is refused; the stream's index is never rewritten.
bool held_row_names_slot(std::span<const std::uint8_t> held_sha, const PreparedSlot& slot);

// The refusal of a slot whose verdict is not kStored.
federation::BlobError verdict_error(const federation::StreamAppend& run, const PreparedSlot& slot,
                                    SlotVerdict verdict);

// The answers in input order: each slot's address or refusal, merged with the preparation's.
std::vector<federation::ChunkSlotAnswer> assemble_slot_answers(
    const federation::StreamAppend& run, const std::vector<PreparedSlot>& slots,
    const std::vector<std::pair<std::size_t, SlotVerdict>>& verdicts,
    std::vector<std::optional<federation::ChunkSlotAnswer>> answers);

// An epoch or unsigned value as a signed column binds it (saturated at 2^63 - 1).
std::int64_t saturated(std::uint64_t value);

}  // namespace fenra::store::blob
