#pragma once

// The plain append of one stream chunk at the federation scope: the chunk is stored as it comes,
// unsealed, with none of the bindings a scoped append carries (no community, no writer key, no
// STREAM-nonce slot, no key binding). The store's own append does the work in one transaction:
// the content-addressed blob row and the stream's index row, or nothing.
//
// Written once over BlobStorage. Blocking, no lock of its own, nothing kept between calls.

#include <cstdint>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// The chunk's SHA-256. The size recorded is the inline byte count, or an external reference's
// declared size_bytes; the store accepts inline bodies only. Every refusal is the store's,
// unchanged: a seq the stream already has ("stream {id} seq {seq} already exists"), an external
// or chunk-DAG body, an abandoned stream, a seq beyond the signed 64-bit range.
BlobHash append_federation_chunk(const BlobStorage& store, std::string_view stream_id,
                                 std::uint64_t seq, BlobBody body, std::uint64_t epoch);

}  // namespace fenra::federation::blob
