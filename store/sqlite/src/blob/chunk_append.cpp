// put_blob_chunks: a complete plaintext chunk DAG, every chunk and then its manifest, in one
// transaction on the writer. The rows are commons rows (scope, tier and author take the column
// defaults). Every check of the manifest against the bodies runs before any connection is
// taken; inside the transaction an address already stored is kept as it is, and the first
// failing row rolls back every row of the batch.

#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

void SqliteBlobStorage::put_blob_chunks(const federation::ChunkManifest& manifest,
                                        const std::vector<federation::BlobBody>& chunk_bodies) const {
  const std::vector<BlobChunkRow> rows = store::blob::plan_chunk_dag_rows(manifest, chunk_bodies, inline_cap());
  const base::Instant now = base::Instant::now();
  write_operation("put_blob_chunks tx",
                  [&](Connection& writer) { sqlite::put_blob_chunks(writer, rows, now); });
}

}  // namespace fenra::store::sqlite
