// The leaves of a stream's log on SqliteBlobStorage (see stream_proofs.inc). The chunk read and,
// for a stream without chunk rows, the inline-blob check are two reads without a transaction
// between them: chunks are only ever appended at fresh seqs, so a chunk landing in between
// changes no leaf of a size the first read covered.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fenra/store/common/blob/stream_leaves.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::BlobHash;

constexpr std::string_view kChunkHashes =
    "SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
constexpr std::string_view kInlineBlobHeld =
    "SELECT EXISTS (SELECT 1 FROM federation_blobs WHERE sha256 = ?1 AND storage_kind = "
    "'inline')";

}  // namespace

std::vector<BlobHash> SqliteBlobStorage::load_stream_chunk_hashes(
    std::string_view stream_id) const {
  std::vector<BlobHash> leaves =
      read_operation(store::blob::kLoadStreamChunkHashes, [&](Connection& connection) {
        Statement select = prepare_with_parameters(connection, kChunkHashes, 1);
        select.bind(1, stream_id);
        std::vector<BlobHash> out;
        // Each value is read where SQLite holds it, not copied out into a buffer of its own
        // first: a log of many chunks reads as many values.
        while (select.step()) {
          const ColumnType type = select.column_type(0);
          if (type != ColumnType::kBlob) throw RowError::invalid_column_type(0, "chunk_sha", type);
          const auto* value =
              static_cast<const std::uint8_t*>(sqlite3_column_blob(select.handle(), 0));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select.handle(), 0));
          out.push_back(store::blob::stream_leaf(std::span<const std::uint8_t>(value, size)));
        }
        return out;
      });
  if (!leaves.empty()) return leaves;
  const std::optional<BlobHash> address = federation::stream_inline_leaf_address(stream_id);
  if (!address) return leaves;
  const bool held = read_operation("load inline blob leaf", [&](Connection& connection) {
    Statement exists = prepare_with_parameters(connection, kInlineBlobHeld, 1);
    exists.bind_blob(1, *address);
    exists.step();
    return integer_column(exists, 0) != 0;
  });
  if (held) leaves.push_back(*address);
  return leaves;
}

}  // namespace fenra::store::sqlite
