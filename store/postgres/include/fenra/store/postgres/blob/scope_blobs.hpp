#pragma once

// The row decoder of the PostgreSQL scope-blob table (fenralens.federation_scope_blobs), which
// the store's get_scope_blob reads its row through. Pure; any thread.

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::blob {

// Row `row` of a result carrying the columns symbol_index, nonce, ciphertext, tag and
// group_dek_epoch, read by name in that order; the first failure ends the decoding. A
// symbol_index outside 0 to 65535, a nonce of another length than 24 or a tag of another than
// 16 bytes fails with its column's text; a cell that does not read as its type with "decode
// column {name}: {client error}". Every failure is BlobError backend. A negative stored epoch
// reads as 0.
federation::ScopeBlobRow decode_scope_blob_row(const PgResult& result, int row = 0);

}  // namespace fenra::store::postgres::blob
