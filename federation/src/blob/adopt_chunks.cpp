// The rules both adopt roads share before anything is stored (the at-rest envelope shape of
// the adopted bytes and the batch limits of one chunk run) and the adopt run of sealed stream
// chunks, written once over BlobStorage.

#include "fenra/federation/blob/adopt_chunks.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/pending_projection.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::blob {

namespace {

// A batch of exactly 64 chunks passes; 65 is refused.
constexpr std::size_t kMaxChunksPerBatch = 64;
// This is 32 MiB (32 * 1024 * 1024), compared with the sum of the sizes and not with each chunk. A
// total equal to it still passes.
constexpr std::uint64_t kMaxInlineBytesPerBatch = 33554432;

}  // namespace

// Succeeds silently when at_rest_envelope_fault finds nothing; otherwise the fault text goes into
// the thrown message. The bytes are only inspected, never changed.
void require_sealed_envelope_for_adopt(std::span<const std::uint8_t> bytes) {
  if (std::optional<std::string> fault = at_rest_envelope_fault(bytes)) {
    throw BlobError::invalid_argument("adopt: the bytes do not have the at-rest envelope shape (" +
                                      *fault +
                                      "); an adopt stores sealed bytes verbatim and nothing else");
  }
}

// Looks at counts and sizes only, so it can run before any envelope is examined.
// adopt_sealed_chunks does not call it; a caller that wants these limits applied runs it first.
void check_adopt_sealed_chunks_batch(std::size_t chunk_count,
                                     std::span<const std::uint64_t> inline_sizes) {
  if (chunk_count == 0) throw BlobError::invalid_argument("adopt_sealed_chunks: an empty batch");
  if (chunk_count > kMaxChunksPerBatch) {
    throw BlobError::invalid_argument("adopt_sealed_chunks: " + std::to_string(chunk_count) +
                                      " chunks in one batch; at most " +
                                      std::to_string(kMaxChunksPerBatch) + " \u2014 split the run");
  }
  std::uint64_t total = 0;
  for (std::uint64_t size : inline_sizes) total += size;  // at most 64 sizes: no overflow
  if (total > kMaxInlineBytesPerBatch) {
    throw BlobError::invalid_argument(
        "adopt_sealed_chunks: " + std::to_string(total) + " bytes in one batch; at most " +
        std::to_string(kMaxInlineBytesPerBatch) + " \u2014 split the run");
  }
}


// Every check runs before the single put_blob_chunk call, so a refusal there leaves nothing
// appended. The grant projection runs after it, so an error from that step reaches the caller when
// the append has already returned.
std::vector<ChunkSlotAnswer> adopt_sealed_chunks(const BlobStorage& store,
                                                 std::string_view stream_id, std::uint64_t epoch,
                                                 std::vector<SealedChunk> chunks,
                                                 const AdoptProvenance& provenance,
                                                 const AdoptContext& context) {
  // An adopt stores sealed bytes and nothing else: one chunk of another shape refuses the run.
  for (const SealedChunk& chunk : chunks) require_sealed_envelope_for_adopt(chunk.envelope);
  // Throws for plaintext provenance. The result is empty for a tier other than CommunityDek, and
  // the run then carries no epoch binding.
  const std::optional<BlobEpochBinding> binding =
      resolve_adopted_binding(store, context.hold.self_key_id, provenance, &context.audience);
  audience::would_hold(
      context.audience, context.hold,
      {provenance.author_key_id, provenance.cohort_scope, provenance.community_key_id});

  StreamAppend run;
  run.stream_id = std::string(stream_id);
  run.cohort_scope = provenance.cohort_scope;
  run.community_key_id = provenance.community_key_id;
  run.tier = provenance.tier;
  run.epoch = epoch;
  run.binding = binding;
  run.writer_key_id = provenance.author_key_id;
  run.adopt = true;
  run.chunks.reserve(chunks.size());
  // The envelopes are moved out of chunks here, so anything that reads their bytes has to come
  // before this loop. The order of the run is kept, which lets the answers match the chunks by
  // position.
  for (SealedChunk& chunk : chunks) {
    run.chunks.push_back(
        ChunkAppend{chunk.seq, blob_body::Inline{std::move(chunk.envelope)}, chunk.plaintext_size});
  }
  std::vector<ChunkSlotAnswer> answers = store.put_blob_chunk(run);
  // A count mismatch would leave answers that cannot be paired with chunks, so it is refused
  // before any grant is projected.
  if (answers.size() != run.chunks.size()) {
    throw BlobError::backend("adopt_sealed_chunks: the append answered " +
                             std::to_string(answers.size()) + " slots for " +
                             std::to_string(run.chunks.size()) + " chunks");
  }
  // Only a slot that answered with a BlobHash has an address to project grants for. The other
  // answers are skipped here but still returned to the caller.
  for (const ChunkSlotAnswer& answer : answers) {
    const BlobHash* address = std::get_if<BlobHash>(&answer);
    if (address == nullptr) continue;
    // Callers of the blob layer see a BlobError; the directory's own error type is translated
    // here.
    try {
      project_pending_key_grants(store, context.directory, context.audience, *address,
                                 provenance.cohort_scope, provenance.author_key_id);
    } catch (const records::FederationError& failure) {
      throw BlobError::backend("pending key_grant projection: " + std::string(failure.what()));
    }
  }
  return answers;
}

}  // namespace fenra::federation::blob
