#pragma once

// The statement helpers of the PostgreSQL blob store: one statement on a borrowed client with
// its failure carried as BlobError backend "{context}: {client error}", the one-row check of a
// point read, column decoding with the store's failure as a blob backend error, the retrying
// pool get, and the transaction whose begin and commit failures are blob backend errors.
//
// Threads: no state; each helper works on the client the calling operation holds.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "queue/transaction.hpp"

namespace fenra::store::postgres::blob {

using Transaction = queue::BasicTransaction<federation::BlobError>;

// Runs one statement; a failure becomes BlobError backend "{context}: {client error}".
inline PgResult run(PgConnection& client, std::string_view context, std::string_view sql,
                    std::initializer_list<PgParam> params) {
  try {
    return client.exec(sql, std::span<const PgParam>(params.begin(), params.size()));
  } catch (const PgError& error) {
    throw federation::BlobError::backend(std::string(context) + ": " + error.what());
  }
}

inline PgResult run(PgConnection& client, std::string_view context, std::string_view sql,
                    std::span<const PgParam> params) {
  try {
    return client.exec(sql, params);
  } catch (const PgError& error) {
    throw federation::BlobError::backend(std::string(context) + ": " + error.what());
  }
}

// A statement without parameters (SAVEPOINT, a constant read, ...), its failure labelled like
// run's.
inline PgResult run_plain(PgConnection& client, std::string_view context, std::string_view sql) {
  try {
    return client.exec(sql);
  } catch (const PgError& error) {
    throw federation::BlobError::backend(std::string(context) + ": " + error.what());
  }
}

// One row or none; more is the client's row-count failure under the context.
inline bool at_most_one(const PgResult& result, std::string_view context) {
  if (result.rows() > 1) {
    throw federation::BlobError::backend(std::string(context) + ": query returned " +
                                         std::to_string(result.rows()) +
                                         " rows where at most one was expected");
  }
  return result.rows() == 1;
}

// decode_column with the store's failure carried as a blob backend error.
template <typename T>
T column(const PgResult& result, int row, Column ref, T (PgResult::*read)(int, Column) const) {
  try {
    return decode_column(result, row, ref, read);
  } catch (const StoreError& error) {
    throw federation::BlobError::backend(error.detail());
  }
}
template <typename T>
T column(const PgResult& result, Column ref, T (PgResult::*read)(int, Column) const) {
  return column(result, 0, ref, read);
}

inline PgParam digest(const federation::BlobHash& sha256) { return PgParam::bytes(sha256); }

// The retrying pool get; `prefix` goes before the retry's whole StoreError text.
inline PgPool::Client take_client(PostgresBackend& backend, std::string_view prefix = {}) {
  try {
    return pool_get_with_retry(backend.pool());
  } catch (const StoreError& error) {
    throw federation::BlobError::backend(std::string(prefix) + error.what());
  }
}

// The per-community advisory lock of the community-key writes (counter bump, key-state move,
// blob-epoch binding), held until the caller's transaction ends; another transaction taking it
// for the same community waits. Failure: BlobError backend "community lock {id}: {error}".
inline void lock_community_dek(PgConnection& client, std::string_view community_key_id) {
  try {
    client.exec("SELECT pg_advisory_xact_lock(hashtext('community_dek'), hashtext($1))",
                {community_key_id});
  } catch (const PgError& error) {
    throw federation::BlobError::backend("community lock " + std::string(community_key_id) +
                                         ": " + error.what());
  }
}

// The per-stream lock between appends and the seal, held until the caller's transaction ends:
// every append run takes it shared, the seal exclusively, so a seal's chunk count and its
// sealed_at stamp see the same chunks. Taken after the community lock where both are taken.
// Failure: BlobError backend "stream lock {id}: {error}".
inline void lock_stream_seal(PgConnection& client, std::string_view stream_id, bool exclusive) {
  try {
    client.exec(exclusive ? "SELECT pg_advisory_xact_lock(hashtext('stream_seal'), hashtext($1))"
                          : "SELECT pg_advisory_xact_lock_shared(hashtext('stream_seal'), "
                            "hashtext($1))",
                {stream_id});
  } catch (const PgError& error) {
    throw federation::BlobError::backend("stream lock " + std::string(stream_id) + ": " +
                                         error.what());
  }
}

// Keeps the row of `sha256` from being deleted until the caller's transaction ends; false when
// no row is held. A root that names a child page takes this on the page (and on itself) before
// it writes the relation: the delete of another root locks its pages FOR UPDATE before it asks
// again which of them some other root names, so it either waits for this transaction and sees
// the page shared, or has taken the page first and this finds none.
inline bool hold_blob_row(PgConnection& client, std::string_view context,
                          const federation::BlobHash& sha256) {
  return run(client, context,
             "SELECT 1 AS h FROM fenralens.federation_blobs WHERE sha256 = $1 FOR KEY SHARE",
             {digest(sha256)})
             .rows() > 0;
}

}  // namespace fenra::store::postgres::blob
