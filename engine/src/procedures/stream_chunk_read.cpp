// The stream chunk door of the engine (see stream_chunk_read.hpp).

#include "fenra/engine/stream_chunk_read.hpp"

#include "fenra/federation/sealed_read/stream_chunk_read.hpp"
#include "procedures/sealed_store.hpp"

namespace fenra::engine {

// Opens one chunk for the viewer by handing the engine's sealed store to the federation reader.
federation::BlobBytes read_stream_chunk_as(const AdoptEngine& engine, std::string_view stream_id,
                                           std::uint64_t seq, std::string_view viewer,
                                           const std::optional<federation::BlobBytes>& aad) {
  const SealedStoreOf sealed(engine);
  std::optional<federation::at_rest::ByteView> bound;
  // A view into the caller's bytes, not a copy. An empty but present aad still sets it, so it
  // stays distinct from no aad.
  if (aad) bound = federation::at_rest::ByteView(*aad);
  return federation::sealed_read::open_stream_chunk_at(sealed.store(), stream_id, seq, viewer,
                                                       bound);
}

}  // namespace fenra::engine
