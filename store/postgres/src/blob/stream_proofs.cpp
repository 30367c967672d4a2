// The leaves of a stream's log on PostgresBlobStorage (see stream_proofs.inc): the statements of
// the SQLite store in the fenralens schema, both on one client without a transaction. Chunks are
// only ever appended at fresh seqs, so a chunk landing between the two changes no leaf of a size
// the first read covered.

#include <optional>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/stream_leaves.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using federation::BlobHash;

namespace {

constexpr std::string_view kChunkHashes =
    "SELECT chunk_sha FROM fenralens.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq "
    "ASC";
constexpr std::string_view kInlineBlobHeld =
    "SELECT EXISTS (SELECT 1 FROM fenralens.federation_blobs WHERE sha256 = $1 AND storage_kind "
    "= 'inline') AS held";

}  // namespace

std::vector<BlobHash> PostgresBlobStorage::load_stream_chunk_hashes(
    std::string_view stream_id) const {
  const std::optional<BlobHash> inline_address = federation::stream_inline_leaf_address(stream_id);
  PgPool::Client client = take_client(*backend_);
  const PgResult rows =
      run(*client, store::blob::kLoadStreamChunkHashes, kChunkHashes, {stream_id});
  std::vector<BlobHash> leaves;
  leaves.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    leaves.push_back(store::blob::stream_leaf(column(rows, row, "chunk_sha", &PgResult::bytes)));
  }
  if (!leaves.empty() || !inline_address) return leaves;
  const PgResult held =
      run(*client, "load inline blob leaf", kInlineBlobHeld, {digest(*inline_address)});
  if (column(held, "held", &PgResult::boolean)) leaves.push_back(*inline_address);
  return leaves;
}

}  // namespace fenra::store::postgres
