#pragma once

// The two halves of the chunk reads of a range over a plaintext chunk DAG, for
// SqliteBlobStorage::get_blob_range: the rows are read first, on any connection and with no
// access recorded, then every row read is stamped in one writer transaction. Reading off the
// writer keeps it free while the chunk bodies are copied and checked; the stamps are those
// get_blob would have written for each row, at the instant each was read.
//
// Errors as in sql/blobs.hpp: SqliteError and RowError, which the calling operation wraps.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

// Hands out exactly n writable bytes for a body of n bytes.
using BodyPlace = std::function<std::span<std::uint8_t>(std::size_t)>;

// get_blob's row read (the same statement and the same refusals) with no access recorded and no
// transaction of its own: a body get_blob answers as inline bytes (an inline row, a sealed
// manifest) is read into `place_inline` (body_placed); any other body into bytes_inline; a NULL
// body is neither. None when no row holds the blob.
std::optional<BlobRow> read_blob_row_for_range(Connection& connection, const BlobHash& sha256,
                                               const BodyPlace& place_inline);

// One row's access: get_blob's stamp, at the instant the row was read.
struct BlobAccess {
  BlobHash sha256{};
  base::Instant at;
};

// In one transaction on the writer, one statement prepared once: each access adds 1 to the row's
// access_count and sets its last_accessed_at, in order (a blob listed twice counts twice, the
// later instant kept). A row deleted since it was read is left unstamped.
void record_blob_accesses(Connection& writer, std::span<const BlobAccess> accesses);

}  // namespace fenra::store::sqlite
