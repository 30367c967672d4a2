/*
 * Each read prepares one of the fixed queries, binds its parameters and steps through the result,
 * copying values out before the statement goes back. The three chunk queries share one decoder,
 * chunk_row, which finds columns by name, so they must keep exposing the same seven names. A
 * missing row comes back as an empty optional or an empty vector, while database errors pass
 * through as exceptions.
 */
#include "blob/stream_rows.hpp"

#include <algorithm>
#include <utility>

#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kStreamRow =
    "SELECT cohort_scope, community_key_id, owner_key_id FROM federation_streams WHERE "
    "stream_id = ?1";
constexpr std::string_view kStreamChunks =
    "SELECT c.seq, c.chunk_sha, c.epoch, c.size_bytes, c.plaintext_size_bytes, b.crypto_tier, "
    "b.cohort_scope FROM federation_stream_chunks c JOIN federation_blobs b ON b.sha256 = "
    "c.chunk_sha WHERE c.stream_id = ?1 ORDER BY c.seq ASC";
constexpr std::string_view kStreamSthSize =
    "SELECT MAX(tree_size) FROM federation_stream_sth WHERE stream_id = ?1";
// Here the join hangs on the one address being looked up: if its blob row is gone, no position is
// returned at all, whichever streams list it.
constexpr std::string_view kStreamPositions =
    "SELECT c.stream_id, c.seq, c.chunk_sha, c.epoch, c.size_bytes, c.plaintext_size_bytes, "
    "b.crypto_tier, b.cohort_scope FROM federation_stream_chunks c JOIN federation_blobs b ON "
    "b.sha256 = c.chunk_sha WHERE c.chunk_sha = ?1 ORDER BY c.stream_id, c.seq";
constexpr std::string_view kStreamChunkAt =
    "SELECT c.seq, c.chunk_sha, c.epoch, c.size_bytes, c.plaintext_size_bytes, b.crypto_tier, "
    "b.cohort_scope FROM federation_stream_chunks c JOIN federation_blobs b ON b.sha256 = "
    "c.chunk_sha WHERE c.stream_id = ?1 AND c.seq = ?2";

// Clamps before the cast, since -1 cast directly to unsigned would become 18446744073709551615
// rather than 0.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The statement must be standing on a row, that is, its last step() returned true. Numbers are
// passed on signed and unchecked, as the raw row keeps them.
RawStreamChunkRow chunk_row(const Statement& row) {
  const RowReader reader(row);
  RawStreamChunkRow out;
  out.seq = reader.int64("seq");
  out.chunk_sha = blob_column(row, reader.index_of("chunk_sha"));
  out.epoch = reader.int64("epoch");
  out.size_bytes = reader.int64("size_bytes");
  out.plaintext_size_bytes = reader.int64("plaintext_size_bytes");
  out.crypto_tier = reader.text("crypto_tier");
  out.cohort_scope = reader.text("cohort_scope");
  return out;
}

}  // namespace

std::optional<federation::StreamRow> read_stream_row(Connection& connection, std::string_view stream_id) {
  Statement select = prepare_with_parameters(connection, kStreamRow, 1);
  select.bind(1, stream_id);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return federation::StreamRow{reader.text("cohort_scope"), reader.optional_text("community_key_id"),
                   reader.optional_text("owner_key_id")};
}

// An unknown stream and a stream without chunks both give an empty vector; read_stream_row tells
// them apart. A chunk dropped by the join leaves a gap in seq, so a row's place in the vector need
// not equal its seq.
std::vector<RawStreamChunkRow> read_stream_chunk_rows(Connection& connection,
                                                      std::string_view stream_id) {
  Statement select = prepare_with_parameters(connection, kStreamChunks, 1);
  select.bind(1, stream_id);
  std::vector<RawStreamChunkRow> rows;
  while (select.step()) rows.push_back(chunk_row(select));
  return rows;
}

std::optional<std::uint64_t> read_stream_sth_tree_size(Connection& connection,
                                                       std::string_view stream_id) {
  Statement select = prepare_with_parameters(connection, kStreamSthSize, 1);
  select.bind(1, stream_id);
  // MAX without GROUP BY yields a row even when nothing matches, holding NULL. The null test is
  // therefore what reports a stream with no tree heads, keeping it distinct from a stored size of
  // 0.
  if (!select.step() || select.column_is_null(0)) return std::nullopt;
  return non_negative(integer_column(select, 0));
}

std::vector<std::pair<std::string, RawStreamChunkRow>> read_stream_positions(
    Connection& connection, const BlobHash& chunk_sha) {
  Statement select = prepare_with_parameters(connection, kStreamPositions, 1);
  select.bind_blob(1, chunk_sha);
  std::vector<std::pair<std::string, RawStreamChunkRow>> rows;
  while (select.step()) {
    const RowReader reader(select);
    // Both halves of the pair are read from the same row, before the next step() replaces it.
    rows.emplace_back(reader.text("stream_id"), chunk_row(select));
  }
  return rows;
}

std::optional<RawStreamChunkRow> read_stream_chunk_at(Connection& connection,
                                                      std::string_view stream_id,
                                                      std::int64_t seq) {
  Statement select = prepare_with_parameters(connection, kStreamChunkAt, 2);
  select.bind(1, stream_id).bind(2, seq);
  // Empty when the stream has no such seq, and equally when the index row exists but its blob row
  // does not.
  if (!select.step()) return std::nullopt;
  return chunk_row(select);
}

}  // namespace fenra::store::sqlite
