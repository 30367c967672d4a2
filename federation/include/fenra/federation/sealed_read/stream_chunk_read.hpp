#pragma once

// One chunk of a stream read by its position as a named viewer: the door for catch-up reads of
// a live or sealed stream. The chunk is found through the stream's chunk index, never by its
// address alone, because a sealed stream chunk carries no grant of its own and its seal is
// bound to its position: the viewer is authorized by the tier of the chunk's blob row, and a
// sealed chunk opens only under the associated data of (caller data, stream, seq), so bytes
// copied to another stream or seq do not open there.
//
// Written once over BlobStorage, so every store that holds blobs serves it the same way. A
// sequence of separate reads (position, head, authorization, body or open), none holding a
// transaction across the others: a chunk removed in between surfaces as the absent-blob verdict
// or as "is not an inline row". Writes nothing but the access stamp get_blob records. Any
// thread; nothing kept between calls.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::federation::sealed_read {

// The plaintext of the chunk at (stream_id, seq) for the viewer. Refusals in check order:
// the store's seq bound ("stream_chunk_at: seq exceeds i64 ..."); invalid argument "stream {id}
// has no chunk at seq {seq}"; the absent-blob verdict when the chunk's row went away after the
// position was read; below the invisible tier the viewer's authorization on the row (the
// community binding and the member grant; a plaintext row admits everyone). Then a plaintext
// chunk refuses any caller data (the plaintext-tier text), "stream chunk {hex} is not an inline
// row" and the hash mismatch; a sealed chunk the refusals of open_stream_chunk (not granted,
// seal did not open, ...). Last "stream chunk {hex} opened to {n} bytes but its index row says
// {plaintext_size}" (backend).
BlobBytes open_stream_chunk_at(const SealedStore& store, std::string_view stream_id,
                               std::uint64_t seq, std::string_view viewer_key_id,
                               const std::optional<at_rest::ByteView>& caller_aad);

}  // namespace fenra::federation::sealed_read
