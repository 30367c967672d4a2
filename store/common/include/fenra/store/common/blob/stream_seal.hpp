#pragma once

// The rules of seal_stream_with_scope that every relational store shares: the checks that need
// no database, the signed values the statements bind, and the texts of the refusals decided
// inside the transaction. Each store runs the transaction with its own statements.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The write's integers as the signed columns bind them.
struct StreamSealBinds {
  std::int64_t size_bytes = 0;
  std::int64_t chunk_count = 0;  // saturated at 2^63 - 1
};

// In order: the storage floor; the root over `inline_cap` (InlineSizeExceeded) or not hashing to
// its address (HashMismatch); size_bytes beyond the signed range (invalid argument
// "seal_stream_with_scope: size_bytes exceeds i64"); then each child in order, over the cap or
// not hashing to its address. Nothing is stored by the caller when this throws.
StreamSealBinds check_stream_seal(const federation::StreamSealWrite& write,
                                  std::uint64_t inline_cap);

// "stream_abandoned: stream {id} was abandoned by its owner; ...": the one text of a tombstoned
// stream, refused alike by an append and by a seal.
std::string stream_abandoned_text(std::string_view stream_id);
// "seal_stream_with_scope: stream {id} has {count} chunk(s) but the manifest was built over
// {chunk_count}; the stream moved under the seal — list it again (...)"
federation::BlobError stream_seal_moved(std::string_view stream_id, std::int64_t count,
                                        std::uint64_t chunk_count);

}  // namespace fenra::store::blob
