// The adopt run over sealed stream chunks received from a peer, on SQLite: the shared run of
// adopt_chunks.hpp over this store (re-delivery of a chunk already held at its position answers
// as stored). The envelopes are never opened.

#include "fenra/federation/blob/adopt_chunks.hpp"

#include <utility>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::store::sqlite {

using federation::blob::AdoptContext;
using federation::blob::AdoptProvenance;

std::vector<federation::ChunkSlotAnswer> SqliteBlobStorage::adopt_sealed_chunks(
    std::string_view stream_id, std::uint64_t epoch, std::vector<SealedChunk> chunks,
    const AdoptProvenance& provenance, const AdoptContext& context) const {
  std::vector<federation::blob::SealedChunk> run;
  run.reserve(chunks.size());
  for (SealedChunk& chunk : chunks) {
    run.push_back({chunk.seq, std::move(chunk.envelope), chunk.plaintext_size});
  }
  return federation::blob::adopt_sealed_chunks(*this, stream_id, epoch, std::move(run), provenance,
                                               context);
}

}  // namespace fenra::store::sqlite
