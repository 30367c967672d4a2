#pragma once

// The SQLite reads of a stream's chunk index (federation_stream_chunks joined to the chunks'
// blob rows), as raw rows, and their decoding into StreamChunk. An index row whose blob row is
// gone is left out by the join.
//
// The statement functions bind every value, open no transaction of their own (the caller's
// snapshot, if any, holds them together) and throw SqliteError or RowError unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/blob/stream_rows.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

using store::blob::decode_stream_chunk_row;
using store::blob::RawStreamChunkRow;

std::optional<federation::StreamRow> read_stream_row(Connection& connection, std::string_view stream_id);
// Every chunk of the stream in ascending seq.
std::vector<RawStreamChunkRow> read_stream_chunk_rows(Connection& connection,
                                                      std::string_view stream_id);
// The largest tree_size among the stream's signed tree heads (negative reads as 0).
std::optional<std::uint64_t> read_stream_sth_tree_size(Connection& connection,
                                                       std::string_view stream_id);
// Every position of an address, by stream id then seq.
std::vector<std::pair<std::string, RawStreamChunkRow>> read_stream_positions(
    Connection& connection, const federation::BlobHash& chunk_sha);
std::optional<RawStreamChunkRow> read_stream_chunk_at(Connection& connection,
                                                      std::string_view stream_id, std::int64_t seq);

}  // namespace fenra::store::sqlite
