// The at-rest re-key rows of PostgresBlobStorage: the statements of the SQLite store in the
// fenralens schema, a list of key ids bound as one JSON array. Text orders are byte orders
// (COLLATE "C"), as SQLite compares; epochs are bound as the signed integers the tables keep.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobHash;

namespace {

// The same id plays opposite parts below: the recipient listing filters it out, while the blob
// listing requires a grant row that carries it.
constexpr std::string_view kSelfRetention = federation::at_rest::kSelfRetentionRecipient;

constexpr std::string_view kGrantRecipients =
    "SELECT recipient_key_id FROM fenralens.federation_blob_key_grants WHERE at_rest_sha256 = $1 "
    "AND recipient_key_id != $2 ORDER BY recipient_key_id COLLATE \"C\"";
// DISTINCT returns a blob once even when several of the listed recipients hold a grant on it. The
// EXISTS keeps only blobs that also have a self-retention grant, and that row is matched by hash
// and recipient alone, so its cohort_scope plays no part.
constexpr std::string_view kBlobsForRecipients =
    "SELECT DISTINCT g.at_rest_sha256 FROM fenralens.federation_blob_key_grants g WHERE "
    "g.cohort_scope = $1 AND g.recipient_key_id IN (SELECT jsonb_array_elements_text($2::jsonb)) "
    "AND EXISTS (SELECT 1 FROM fenralens.federation_blob_key_grants s WHERE s.at_rest_sha256 = "
    "g.at_rest_sha256 AND s.recipient_key_id = $3) ORDER BY g.at_rest_sha256";
// Grants are tested with EXISTS rather than joined, so an epoch granted to three listed recipients
// is still one row. Only grants whose sealer is the epoch's owner count. The LEFT JOIN keeps an
// epoch that has no counter row, and COALESCE reports its count as 0.
constexpr std::string_view kStreamDeksForRecipients =
    "SELECT d.stream_id, d.epoch, d.owner_key_id, d.cohort_scope, d.group_key_id, "
    "d.self_retention_wrap, COALESCE(c.chunk_count, 0)::BIGINT AS chunk_count, (d.closed_at IS "
    "NOT NULL) AS closed, (d.terminated_at IS NOT NULL) AS terminated FROM "
    "fenralens.federation_stream_deks d LEFT JOIN fenralens.federation_stream_epoch_counts c ON "
    "c.stream_id = d.stream_id AND c.epoch = d.epoch WHERE d.cohort_scope = $1 AND EXISTS(SELECT "
    "1 FROM fenralens.federation_stream_dek_grants g WHERE g.stream_id = d.stream_id AND g.epoch "
    "= d.epoch AND g.sealer_key_id = d.owner_key_id AND g.recipient_key_id IN (SELECT "
    "jsonb_array_elements_text($2::jsonb))) ORDER BY d.stream_id COLLATE \"C\", d.epoch";
constexpr std::string_view kStreamDekGrants =
    "SELECT recipient_key_id, wrap_algorithm, wrapped_dek FROM "
    "fenralens.federation_stream_dek_grants WHERE stream_id = $1 AND epoch = $2 AND "
    "sealer_key_id = $3 ORDER BY recipient_key_id COLLATE \"C\"";
constexpr std::string_view kInsertStreamDekGrant =
    "INSERT INTO fenralens.federation_stream_dek_grants (stream_id, epoch, sealer_key_id, "
    "recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7) ON CONFLICT (stream_id, epoch, sealer_key_id, recipient_key_id) DO NOTHING";

// Gives the compact JSON text that jsonb_array_elements_text unpacks, so the SQL keeps one
// placeholder whatever the number of ids: ids a and b become ["a","b"]. Going through the JSON
// writer also escapes quotes and backslashes inside an id.
std::string json_list(const std::vector<std::string>& ids) {
  base::json::Array list;
  for (const std::string& id : ids) list.push_back(base::json::Value(id));
  return base::json::write_compact(base::json::Value(std::move(list)));
}

// Clamps before the cast, because a plain cast would wrap: -1 becomes 0 here instead of
// 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// The result is empty both when the blob has no grants and when its only grant is the
// self-retention one; the two cases look alike to the caller.
std::vector<std::string> PostgresBlobStorage::list_at_rest_grant_recipients(
    const BlobHash& at_rest_sha256) const {
  constexpr std::string_view kContext = "list_at_rest_grant_recipients";
  // A failed pool get happens before run can add its context, so the operation's name is passed as
  // a prefix here.
  PgPool::Client client = take_client(*backend_, "list_at_rest_grant_recipients: ");
  const PgResult rows =
      run(*client, kContext, kGrantRecipients, {digest(at_rest_sha256), kSelfRetention});
  std::vector<std::string> out;
  for (int row = 0; row < rows.rows(); ++row) {
    out.push_back(column(rows, row, "recipient_key_id", &PgResult::text));
  }
  return out;
}

std::vector<BlobHash> PostgresBlobStorage::list_at_rest_blobs_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  // No id can match an empty list, so the answer is known without borrowing a client.
  if (recipient_key_ids.empty()) return {};
  constexpr std::string_view kContext = "list_at_rest_blobs_for_recipients";
  PgPool::Client client = take_client(*backend_, "list_at_rest_blobs_for_recipients: ");
  const PgResult rows = run(*client, kContext, kBlobsForRecipients,
                            {cohort_scope, json_list(recipient_key_ids), kSelfRetention});
  std::vector<BlobHash> out;
  for (int row = 0; row < rows.rows(); ++row) {
    const std::vector<std::uint8_t> bytes = column(rows, row, "at_rest_sha256", &PgResult::bytes);
    // The copy below does no bounds check: a longer value would write past the end of the hash and
    // a shorter one would leave trailing zeros, naming a different blob. One row of the wrong
    // length fails the whole listing instead of being skipped.
    if (bytes.size() != 32) {
      throw federation::BlobError::backend("list_at_rest_blobs_for_recipients: at_rest_sha256 is " +
                                           std::to_string(bytes.size()) + " bytes, expected 32");
    }
    BlobHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    out.push_back(hash);
  }
  return out;
}

// Lists the epochs in one cohort scope for which a listed recipient holds an owner-sealed grant,
// ordered by stream and then by epoch. An empty id list returns early, as in the blob listing.
std::vector<federation::StreamDekEpoch> PostgresBlobStorage::stream_dek_list_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  if (recipient_key_ids.empty()) return {};
  constexpr std::string_view kContext = "stream_dek_list_for_recipients";
  PgPool::Client client = take_client(*backend_, "stream_dek_list_for_recipients: ");
  const PgResult rows = run(*client, kContext, kStreamDeksForRecipients,
                            {cohort_scope, json_list(recipient_key_ids)});
  std::vector<federation::StreamDekEpoch> out;
  for (int row = 0; row < rows.rows(); ++row) {
    federation::StreamDekEpoch e;
    e.stream_id = column(rows, row, "stream_id", &PgResult::text);
    e.epoch = non_negative(column(rows, row, "epoch", &PgResult::int64));
    e.owner_key_id = column(rows, row, "owner_key_id", &PgResult::text);
    e.cohort_scope = column(rows, row, "cohort_scope", &PgResult::text);
    e.group_key_id = column(rows, row, "group_key_id", &PgResult::text);
    e.self_retention_wrap = column(rows, row, "self_retention_wrap", &PgResult::text);
    e.chunk_count = non_negative(column(rows, row, "chunk_count", &PgResult::int64));
    // The query does not filter on either state, so closed and terminated epochs are listed too
    // and these flags are how a caller tells them apart.
    e.closed = column(rows, row, "closed", &PgResult::boolean);
    e.terminated = column(rows, row, "terminated", &PgResult::boolean);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace fenra::store::postgres
