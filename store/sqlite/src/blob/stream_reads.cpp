// The stream chunk reads of SqliteBlobStorage: pure reads, on a reader (the writer when the
// store has none). stream_chunks reads the stream row, its chunks and its largest signed tree
// size in one read transaction, so the three agree while appends go on through the writer.

#include <limits>
#include <utility>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "blob/stream_rows.hpp"

namespace fenra::store::sqlite {

namespace {

struct StreamSnapshot {
  std::optional<federation::StreamRow> stream;
  std::vector<RawStreamChunkRow> rows;
  std::optional<std::uint64_t> sth_tree_size;
};

}  // namespace

federation::StreamChunks SqliteBlobStorage::stream_chunks(std::string_view stream_id) const {
  StreamSnapshot snapshot = read_operation("stream_chunks", [&](Connection& connection) {
    Transaction transaction(connection);
    StreamSnapshot out;
    out.stream = read_stream_row(connection, stream_id);
    out.rows = read_stream_chunk_rows(connection, stream_id);
    out.sth_tree_size = read_stream_sth_tree_size(connection, stream_id);
    transaction.commit();
    return out;
  });
  federation::StreamChunks answer;
  answer.chunks.reserve(snapshot.rows.size());
  for (const RawStreamChunkRow& row : snapshot.rows) {
    answer.chunks.push_back(decode_stream_chunk_row(row));
  }
  answer.sth_tree_size = snapshot.sth_tree_size;
  answer.stream = std::move(snapshot.stream);
  return answer;
}

std::vector<federation::StreamPosition> SqliteBlobStorage::stream_positions_of_chunk(
    const federation::BlobHash& chunk_sha) const {
  auto rows = read_operation("stream_positions_of_chunk", [&](Connection& connection) {
    return read_stream_positions(connection, chunk_sha);
  });
  std::vector<federation::StreamPosition> answer;
  answer.reserve(rows.size());
  for (auto& [stream_id, row] : rows) {
    answer.push_back(federation::StreamPosition{std::move(stream_id), decode_stream_chunk_row(row)});
  }
  return answer;
}

std::optional<federation::StreamChunk> SqliteBlobStorage::stream_chunk_at(std::string_view stream_id,
                                                              std::uint64_t seq) const {
  const std::int64_t bound = store::blob::bound_stream_seq(seq, "INTEGER");
  // A sealed chunk read's lookups come right after the previous read's access stamp, a
  // commit: each of them is a point read on a row reader.
  std::optional<RawStreamChunkRow> row = read_operation(
      ReadKind::kRows, "stream_chunk_at",
      [&](Connection& connection) { return read_stream_chunk_at(connection, stream_id, bound); });
  if (!row) return std::nullopt;
  return decode_stream_chunk_row(*row);
}

}  // namespace fenra::store::sqlite
