#pragma once

// The engine's door for one chunk of a stream read by its position as a viewer, written once
// over whichever backend the engine runs (the AdoptEngine view). It is the only way a sealed
// stream chunk opens: its seal is bound to its place in the stream.
//
// Blocking: runs on the caller's thread. Holds no lock of its own; nothing kept between calls.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::engine {

// The plaintext of the chunk at (stream_id, seq), read as `viewer` with the associated data the
// chunk was written under (none and empty bind alike): every refusal of
// federation::sealed_read::open_stream_chunk_at, unchanged.
federation::BlobBytes read_stream_chunk_as(const AdoptEngine& engine, std::string_view stream_id,
                                           std::uint64_t seq, std::string_view viewer,
                                           const std::optional<federation::BlobBytes>& aad);

}  // namespace fenra::engine
