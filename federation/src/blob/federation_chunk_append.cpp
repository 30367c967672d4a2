// append_federation_chunk (see federation_chunk_append.hpp).

#include "fenra/federation/blob/federation_chunk_append.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace fenra::federation::blob {

namespace {

// Inline bodies are measured; for external ones the declared size is taken as given.
std::uint64_t body_size(const BlobBody& body) {
  if (const auto* bytes = std::get_if<blob_body::Inline>(&body)) return bytes->bytes.size();
  if (const auto* external = std::get_if<blob_body::External>(&body)) return external->size_bytes;
  return 0;  // a chunk DAG is refused by the store whatever its size
}

}  // namespace

// Stores the chunk in plain form under the federation scope, with no community key, owner key or
// nonce slot.
BlobHash append_federation_chunk(const BlobStorage& store, std::string_view stream_id,
                                 std::uint64_t seq, BlobBody body, std::uint64_t epoch) {
  // Read before the body is moved: argument evaluation order is unspecified, so measuring inside
  // the call could see an emptied body.
  const std::uint64_t size = body_size(body);
  return store.put_blob_chunk(stream_id, seq, std::move(body), size, epoch, "federation",
                              CryptoTier::Plaintext, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
}

}  // namespace fenra::federation::blob
