// The plain append of one stream chunk at the federation scope: the body decoded from base64 and
// stored as it comes, over the engine's backend; nothing is kept between calls.

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob/federation_chunk_append.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

std::string put_blob_chunk(engine::EngineHandle& h, const std::string& stream_id, std::uint64_t seq,
                           const std::string& body_b64, std::uint64_t epoch) {
  federation::BlobBytes body = decode_b64(body_b64, "put_blob_chunk body base64");
  return base::hex_encode(federation::blob::append_federation_chunk(
      *engine_blob_storage(h), stream_id, seq, federation::blob_body::Inline{std::move(body)},
      epoch));
}

}  // namespace fenra::py::persist_engine
