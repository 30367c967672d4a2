// The stream key epoch rows on PostgreSQL: their list and their insert-or-read. An epoch row is
// inserted and read back in one transaction, so a racing writer's row is the one answered.

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/dek_values.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using store::blob::stored_epoch;

namespace {

// Lists a stream's key epochs and records a new one. Both methods read through this select and
// decode through key_row, so a listed row and a freshly inserted one have the same shape. The
// insert answers what the table holds, not its argument, so a caller that lost a race gets the
// winner's wrap and owner. chunk_count comes from a separate counter table; the left join keeps an
// epoch that has no chunks yet, with a count of 0.
constexpr std::string_view kStreamDekSelect =
    "SELECT d.stream_id, d.epoch, d.owner_key_id, d.cohort_scope, d.group_key_id, "
    "d.self_retention_wrap, COALESCE(c.chunk_count, 0) AS chunk_count, d.closed_at IS NOT NULL "
    "AS closed, d.terminated_at IS NOT NULL AS terminated FROM fenralens.federation_stream_deks "
    "d LEFT JOIN fenralens.federation_stream_epoch_counts c ON c.stream_id = d.stream_id AND "
    "c.epoch = d.epoch";
// An epoch row that already exists is left untouched, even when its owner or wrap differs. Only
// these six columns are written: the chunk_count, closed and terminated of the caller's row are
// ignored.
constexpr std::string_view kInsertStreamDek =
    "INSERT INTO fenralens.federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
    "group_key_id, self_retention_wrap) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (stream_id, "
    "epoch) DO NOTHING";


// The clause must start with a space, because the select ends right after "d.epoch" and the two
// are joined as they stand.
std::string select_with(std::string_view clause) {
  return std::string(kStreamDekSelect) + std::string(clause);
}

federation::StreamKeyRow key_row(const PgResult& result, int row) {
  federation::StreamKeyRow out;
  out.stream_id = column(result, row, "stream_id", &PgResult::text);
  out.epoch = stored_epoch(column(result, row, "epoch", &PgResult::int64));
  out.owner_key_id = column(result, row, "owner_key_id", &PgResult::text);
  out.cohort_scope = column(result, row, "cohort_scope", &PgResult::text);
  out.group_key_id = column(result, row, "group_key_id", &PgResult::text);
  out.self_retention_wrap = column(result, row, "self_retention_wrap", &PgResult::text);
  out.chunk_count = stored_epoch(column(result, row, "chunk_count", &PgResult::int64));
  out.closed = column(result, row, "closed", &PgResult::boolean);
  out.terminated = column(result, row, "terminated", &PgResult::boolean);
  return out;
}

}  // namespace

std::vector<federation::StreamKeyRow> PostgresBlobStorage::stream_dek_list(
    std::string_view stream_id) const {
  constexpr std::string_view kOp = "stream_dek_list";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result =
      run(*client, kOp, select_with(" WHERE d.stream_id = $1 ORDER BY d.epoch"), {stream_id});
  std::vector<federation::StreamKeyRow> rows;
  for (int row = 0; row < result.rows(); ++row) rows.push_back(key_row(result, row));
  return rows;
}

federation::StreamKeyRow PostgresBlobStorage::stream_dek_insert(
    const federation::StreamKeyRow& row) const {
  // The column is signed, so 9223372036854775807 is the largest epoch that passes; one more would
  // turn negative in the cast below. The refusal comes before a client is taken.
  if (row.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("stream epoch exceeds i64");
  }
  constexpr std::string_view kOp = "stream_dek_insert";
  const auto epoch = static_cast<std::int64_t>(row.epoch);
  // Declared outside the block so the row outlives the transaction and the pooled client, both of
  // which end before the answer is checked.
  std::optional<federation::StreamKeyRow> stored;
  {
    PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
    Transaction tx(*client, kOp);
    run(*client, kOp, kInsertStreamDek,
        {row.stream_id, epoch, row.owner_key_id, row.cohort_scope, row.group_key_id,
         row.self_retention_wrap});
    // Nothing in the answer says whether this is the caller's own row or an earlier one; a caller
    // that needs to know must compare the fields.
    const PgResult read = run(*client, kOp,
                              select_with(" WHERE d.stream_id = $1 AND d.epoch = $2"),
                              {row.stream_id, epoch});
    if (at_most_one(read, kOp)) stored = key_row(read, 0);
    tx.commit(kOp);
  }
  // Reached only when the read-back found no row, for instance because the row was deleted in
  // between.
  if (!stored) {
    throw federation::BlobError::backend(
        "stream_dek_insert: the row is absent right after its insert");
  }
  return std::move(*stored);
}

}  // namespace fenra::store::postgres
