#pragma once

// A stream chunk row as the relational stores read it (the chunk index joined to the chunk's
// blob row) and its decoding into StreamChunk, shared by SQLite and PostgreSQL. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// One chunk row as stored: the integers signed, the tier as its word.
struct RawStreamChunkRow {
  std::int64_t seq = 0;
  federation::BlobBytes chunk_sha;
  std::int64_t epoch = 0;
  std::int64_t size_bytes = 0;
  std::int64_t plaintext_size_bytes = 0;
  std::string crypto_tier;
  std::string cohort_scope;
};

// Negative integers read as 0; BlobError backend "stream_chunks: chunk_sha is {length} bytes,
// expected 32" or "stream_chunks: chunk row carries unknown tier {tier}" otherwise.
federation::StreamChunk decode_stream_chunk_row(const RawStreamChunkRow& row);

// A seq of the interface as the signed column binds it; BlobError invalid argument
// "stream_chunk_at: seq exceeds i64 — federation_stream_chunks.seq is {column_type}" above that
// range, the column's type as the store declares it ("INTEGER" on SQLite, "BIGINT" on
// PostgreSQL).
std::int64_t bound_stream_seq(std::uint64_t seq, std::string_view column_type);

}  // namespace fenra::store::blob
