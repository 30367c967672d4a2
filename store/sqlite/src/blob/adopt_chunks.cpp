// The adopt run over sealed stream chunks received from a peer, on SQLite: the chunks' shape,
// the author's provenance and this node's hold decision are settled before anything is
// written; then one append transaction stores the chunks (re-delivery of a chunk already held
// at its position answers as stored), each stored chunk projects the key grants that arrived
// before it, and every chunk answers in its own slot. The envelopes are never opened.

#include "fenra/federation/blob/adopt_chunks.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"
#include "fenra/federation/blob/pending_projection.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::store::sqlite {

using federation::blob::AdoptContext;
using federation::blob::AdoptProvenance;
using federation::blob::check_adopt_sealed_chunks_batch;
using federation::blob::project_pending_key_grants;
using federation::blob::require_sealed_envelope_for_adopt;
using federation::blob::resolve_adopted_binding;

std::vector<federation::ChunkSlotAnswer> SqliteBlobStorage::adopt_sealed_chunks(
    std::string_view stream_id, std::uint64_t epoch, std::vector<SealedChunk> chunks,
    const AdoptProvenance& provenance, const AdoptContext& context) const {
  // The batch limits hold for the run as received, so an empty or oversized run is refused
  // even when its chunks would also be refused one by one.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(chunks.size());
  for (const SealedChunk& chunk : chunks) sizes.push_back(chunk.envelope.size());
  check_adopt_sealed_chunks_batch(chunks.size(), sizes);

  std::vector<std::optional<federation::ChunkSlotAnswer>> answers(chunks.size());
  std::vector<std::size_t> pending;  // input indexes of the chunks that go to the append
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    try {
      require_sealed_envelope_for_adopt(chunks[index].envelope);
      pending.push_back(index);
    } catch (federation::BlobError& refusal) {
      answers[index].emplace(std::move(refusal));
    }
  }

  if (!pending.empty()) {
    const std::optional<federation::BlobEpochBinding> binding =
        resolve_adopted_binding(*this, context.hold.self_key_id, provenance);
    federation::audience::would_hold(
        context.audience, context.hold,
        {provenance.author_key_id, provenance.cohort_scope, provenance.community_key_id});

    federation::StreamAppend run;
    run.stream_id = std::string(stream_id);
    run.cohort_scope = provenance.cohort_scope;
    run.community_key_id = provenance.community_key_id;
    run.tier = provenance.tier;
    run.epoch = epoch;
    run.binding = binding;
    run.writer_key_id = provenance.author_key_id;
    run.adopt = true;
    run.chunks.reserve(pending.size());
    for (std::size_t index : pending) {
      SealedChunk& chunk = chunks[index];
      run.chunks.push_back(federation::ChunkAppend{chunk.seq, federation::blob_body::Inline{std::move(chunk.envelope)},
                                       chunk.plaintext_size});
    }
    std::vector<federation::ChunkSlotAnswer> stored = put_blob_chunk(run);
    if (stored.size() != pending.size()) {
      throw federation::BlobError::backend("adopt_sealed_chunks: the append answered " +
                               std::to_string(stored.size()) + " slots for " +
                               std::to_string(pending.size()) + " chunks");
    }
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (const federation::BlobHash* address = std::get_if<federation::BlobHash>(&stored[k])) {
        try {
          project_pending_key_grants(*this, context.directory, context.audience, *address,
                                     provenance.cohort_scope, provenance.author_key_id);
        } catch (const records::FederationError& failure) {
          throw federation::BlobError::backend("pending key_grant projection: " + std::string(failure.what()));
        }
      }
      answers[pending[k]].emplace(std::move(stored[k]));
    }
  }

  std::vector<federation::ChunkSlotAnswer> result;
  result.reserve(answers.size());
  for (std::optional<federation::ChunkSlotAnswer>& answer : answers) {
    if (!answer) throw federation::BlobError::backend("adopt_sealed_chunks: answered");
    result.push_back(std::move(*answer));
  }
  return result;
}

}  // namespace fenra::store::sqlite
