// The stream key epoch rows on PostgreSQL (their list, their insert-or-read and the epochs
// re-keying extends to newcomers), the recipient reads of at-rest grants, and the
// perceptual-hash matcher slot. An epoch row is inserted and read back in one transaction, so a
// racing writer's row is the one answered. Text orderings are byte orderings (COLLATE "C").

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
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

constexpr std::string_view kStreamDekSelect =
    "SELECT d.stream_id, d.epoch, d.owner_key_id, d.cohort_scope, d.group_key_id, "
    "d.self_retention_wrap, COALESCE(c.chunk_count, 0) AS chunk_count, d.closed_at IS NOT NULL "
    "AS closed, d.terminated_at IS NOT NULL AS terminated FROM fenralens.federation_stream_deks "
    "d LEFT JOIN fenralens.federation_stream_epoch_counts c ON c.stream_id = d.stream_id AND "
    "c.epoch = d.epoch";
constexpr std::string_view kInsertStreamDek =
    "INSERT INTO fenralens.federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
    "group_key_id, self_retention_wrap) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (stream_id, "
    "epoch) DO NOTHING";
// The recipient lists travel as one bound JSON array.
constexpr std::string_view kForRecipientsClause =
    " WHERE d.cohort_scope = $1 AND EXISTS(SELECT 1 FROM fenralens.federation_stream_dek_grants "
    "g WHERE g.stream_id = d.stream_id AND g.epoch = d.epoch AND g.sealer_key_id = "
    "d.owner_key_id AND g.recipient_key_id IN (SELECT jsonb_array_elements_text($2::jsonb))) "
    "ORDER BY d.stream_id COLLATE \"C\", d.epoch";
// This node's own retention wrap, which the "other recipients" read leaves out.
constexpr std::string_view kSelfRetentionRecipient = "__persist_self__";
constexpr std::string_view kListRecipients =
    "SELECT recipient_key_id FROM fenralens.federation_blob_key_grants WHERE at_rest_sha256 = $1 "
    "AND recipient_key_id <> $2 ORDER BY recipient_key_id COLLATE \"C\"";
constexpr std::string_view kBlobsForRecipients =
    "SELECT DISTINCT g.at_rest_sha256 FROM fenralens.federation_blob_key_grants g WHERE "
    "g.cohort_scope = $1 AND g.recipient_key_id IN (SELECT jsonb_array_elements_text($2::jsonb)) "
    "AND EXISTS (SELECT 1 FROM fenralens.federation_blob_key_grants s WHERE s.at_rest_sha256 = "
    "g.at_rest_sha256 AND s.recipient_key_id = $3) ORDER BY g.at_rest_sha256";

std::string json_list(const std::vector<std::string>& items) {
  base::json::Array array;
  for (const std::string& item : items) array.push_back(base::json::Value(item));
  return base::json::write_compact(base::json::Value(std::move(array)));
}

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
  if (row.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("stream epoch exceeds i64");
  }
  constexpr std::string_view kOp = "stream_dek_insert";
  const auto epoch = static_cast<std::int64_t>(row.epoch);
  std::optional<federation::StreamKeyRow> stored;
  {
    PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
    Transaction tx(*client, kOp);
    run(*client, kOp, kInsertStreamDek,
        {row.stream_id, epoch, row.owner_key_id, row.cohort_scope, row.group_key_id,
         row.self_retention_wrap});
    const PgResult read = run(*client, kOp,
                              select_with(" WHERE d.stream_id = $1 AND d.epoch = $2"),
                              {row.stream_id, epoch});
    if (at_most_one(read, kOp)) stored = key_row(read, 0);
    tx.commit(kOp);
  }
  if (!stored) {
    throw federation::BlobError::backend(
        "stream_dek_insert: the row is absent right after its insert");
  }
  return std::move(*stored);
}

std::vector<federation::StreamKeyRow> PostgresBlobStorage::stream_dek_list_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  if (recipient_key_ids.empty()) return {};
  constexpr std::string_view kOp = "stream_dek_list_for_recipients";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result =
      run(*client, kOp, select_with(kForRecipientsClause), {cohort_scope, json_list(recipient_key_ids)});
  std::vector<federation::StreamKeyRow> rows;
  for (int row = 0; row < result.rows(); ++row) rows.push_back(key_row(result, row));
  return rows;
}

std::vector<std::string> PostgresBlobStorage::list_at_rest_grant_recipients(
    const federation::BlobHash& at_rest_sha256) const {
  constexpr std::string_view kOp = "list_at_rest_grant_recipients";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result =
      run(*client, kOp, kListRecipients, {digest(at_rest_sha256), kSelfRetentionRecipient});
  std::vector<std::string> recipients;
  for (int row = 0; row < result.rows(); ++row) {
    recipients.push_back(column(result, row, "recipient_key_id", &PgResult::text));
  }
  return recipients;
}

std::vector<federation::BlobHash> PostgresBlobStorage::list_at_rest_blobs_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  if (recipient_key_ids.empty()) return {};
  constexpr std::string_view kOp = "list_at_rest_blobs_for_recipients";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result = run(*client, kOp, kBlobsForRecipients,
                              {cohort_scope, json_list(recipient_key_ids), kSelfRetentionRecipient});
  std::vector<federation::BlobHash> hashes;
  for (int row = 0; row < result.rows(); ++row) {
    const federation::BlobBytes bytes = column(result, row, "at_rest_sha256", &PgResult::bytes);
    // A stored address of another length is corrupt state: refused, never cut or padded into a
    // hash that names some other blob.
    if (bytes.size() != 32) {
      throw federation::BlobError::backend("list_at_rest_blobs_for_recipients: at_rest_sha256 is " +
                                           std::to_string(bytes.size()) + " bytes, expected 32");
    }
    federation::BlobHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    hashes.push_back(hash);
  }
  return hashes;
}

std::shared_ptr<const federation::blob::PerceptualHashMatcher>
PostgresBlobStorage::perceptual_hash_matcher() const {
  std::shared_lock lock(matcher_lock_);
  return matcher_;
}

void PostgresBlobStorage::install_perceptual_hash_matcher(
    std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher) {
  std::unique_lock lock(matcher_lock_);
  matcher_ = std::move(matcher);
}

}  // namespace fenra::store::postgres
