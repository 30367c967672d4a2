/*
 * Each call runs a single SELECT and copies what it finds into plain values before its statement
 * is destroyed, so results stay usable after the connection moves on. Three reads go through
 * others_of, whose SQL must keep the blob hash as parameter 1 and the excluded recipient as
 * parameter 2. The remaining reads bind for themselves, because they take a recipient, an author,
 * a scope or a recipient list instead. No row means none or an empty list, except for the
 * content-KEM halves, where it is an error.
 */
#include "sql/key_grants.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// No recipient is excluded here, so a caller can pass kSelfRetentionRecipient to fetch the node's
// own wrap.
constexpr std::string_view kGetGrant =
    "SELECT wrap_algorithm, wrapped_dek FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 "
    "AND recipient_key_id = ?2";
constexpr std::string_view kListGrants =
    "SELECT recipient_key_id, wrap_algorithm, wrapped_dek FROM federation_blob_key_grants WHERE "
    "at_rest_sha256 = ?1 AND recipient_key_id != ?2 ORDER BY recipient_key_id";
constexpr std::string_view kListRecipients =
    "SELECT recipient_key_id FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 AND "
    "recipient_key_id != ?2 ORDER BY recipient_key_id";
// MAX compares created_at as stored text, so it picks the latest grant only while the rows share
// one timestamp format.
constexpr std::string_view kGrantWatermark =
    "SELECT MAX(created_at) FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 AND "
    "recipient_key_id != ?2";
// The IS NULL arm is needed because comparing NULL with < is never true in SQL, which would drop
// blobs that were never emitted. The comparison is strict: a blob whose newest grant carries
// exactly the emitted timestamp is not listed. The EXISTS test keeps out blobs that have only the
// self wrap.
constexpr std::string_view kListKeyGrantDirty =
    "SELECT b.sha256 FROM federation_blobs b WHERE b.author_key_id = ?1 AND b.crypto_tier = "
    "'invisible_encrypted' AND EXISTS(SELECT 1 FROM federation_blob_key_grants g WHERE "
    "g.at_rest_sha256 = b.sha256 AND g.recipient_key_id != ?2) AND (b.key_grant_emitted_at IS "
    "NULL OR b.key_grant_emitted_at < (SELECT MAX(g.created_at) FROM federation_blob_key_grants g "
    "WHERE g.at_rest_sha256 = b.sha256 AND g.recipient_key_id != ?2)) ORDER BY b.sha256";
// The text stops inside an open IN list; list_at_rest_blobs_for_recipients adds the placeholders
// and then the tail, which closes it. DISTINCT matters because a blob granted to two of the
// recipients would otherwise appear twice.
constexpr std::string_view kBlobsForRecipientsHead =
    "SELECT DISTINCT g.at_rest_sha256 FROM federation_blob_key_grants g WHERE g.cohort_scope = ?1 "
    "AND g.recipient_key_id IN (";
// The self recipient is spelled out as a literal here, while the other queries bind
// kSelfRetentionRecipient, so the two must name the same recipient.
constexpr std::string_view kBlobsForRecipientsTail =
    ") AND EXISTS (SELECT 1 FROM federation_blob_key_grants s WHERE s.at_rest_sha256 = "
    "g.at_rest_sha256 AND s.recipient_key_id = '__persist_self__') ORDER BY g.at_rest_sha256";
constexpr std::string_view kPendingList =
    "SELECT attestation_id, signer_key_id FROM federation_key_grant_pending WHERE at_rest_sha256 "
    "= ?1 AND cohort_scope = ?2 ORDER BY created_at, attestation_id";
// json_extract raises an SQL error on malformed JSON, so a broken envelope can make the read fail
// instead of being passed over.
constexpr std::string_view kMinterOfBlob =
    "SELECT attesting_key_id FROM federation_attestations WHERE attestation_type = ?1 AND "
    "json_extract(attestation_envelope, '$.at_rest_sha256') = ?2 ORDER BY asserted_at ASC LIMIT "
    "1";
constexpr std::string_view kContentKemHalves =
    "SELECT content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM "
    "federation_content_kem_identity WHERE id = 0";

constexpr std::string_view kContentKeyGrantType = "key_grant:content:v1";

// A statement keyed by the blob and the excluded self recipient, bound.
Statement others_of(Connection& connection, std::string_view sql, const BlobHash& at_rest_sha256) {
  // The last argument is the number of placeholders in the SQL; change both together.
  Statement statement = prepare_with_parameters(connection, sql, 2);
  statement.bind_blob(1, at_rest_sha256).bind(2, kSelfRetentionRecipient);
  return statement;
}

}  // namespace

std::optional<WrappedKey> get_at_rest_grant(Connection& connection, const BlobHash& at_rest_sha256,
                                            std::string_view recipient_key_id) {
  Statement select = prepare_with_parameters(connection, kGetGrant, 2);
  select.bind_blob(1, at_rest_sha256).bind(2, recipient_key_id);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return WrappedKey{reader.text("wrap_algorithm"), reader.text("wrapped_dek")};
}

std::vector<RecipientGrant> list_at_rest_grants(Connection& connection,
                                                const BlobHash& at_rest_sha256) {
  Statement select = others_of(connection, kListGrants, at_rest_sha256);
  std::vector<RecipientGrant> out;
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.text("recipient_key_id"),
                   {reader.text("wrap_algorithm"), reader.text("wrapped_dek")}});
  }
  return out;
}

std::vector<std::string> list_at_rest_grant_recipients(Connection& connection,
                                                       const BlobHash& at_rest_sha256) {
  Statement select = others_of(connection, kListRecipients, at_rest_sha256);
  std::vector<std::string> out;
  while (select.step()) out.push_back(RowReader(select).text("recipient_key_id"));
  return out;
}

std::optional<std::string> blob_key_grant_watermark(Connection& connection,
                                                    const BlobHash& at_rest_sha256) {
  // An aggregate without GROUP BY yields one row even when nothing matches, and its value is then
  // NULL. The empty case is therefore reported by optional_text, not by the step.
  Statement select = others_of(connection, kGrantWatermark, at_rest_sha256);
  if (!select.step()) return std::nullopt;
  // The aggregate's result column is named by its expression.
  return RowReader(select).optional_text("MAX(created_at)");
}

std::vector<BlobHash> blob_list_key_grant_dirty(Connection& connection,
                                                std::string_view author_key_id) {
  Statement select = prepare_with_parameters(connection, kListKeyGrantDirty, 2);
  select.bind(1, author_key_id).bind(2, kSelfRetentionRecipient);
  std::vector<BlobHash> out;
  while (select.step()) {
    // hash_column gives none for a value it cannot turn into a BlobHash; that row is skipped and
    // the listing goes on.
    if (std::optional<BlobHash> hash = hash_column(select, 0)) out.push_back(*hash);
  }
  return out;
}

std::vector<BlobBytes> list_at_rest_blobs_for_recipients(
    Connection& connection, std::string_view cohort_scope,
    const std::vector<std::string>& recipient_key_ids) {
  // Only numbered placeholders join the text; the recipients are bound.
  std::string sql(kBlobsForRecipientsHead);
  // Parameter 1 is the cohort scope, so recipient i takes number i + 2: two recipients give "?2,
  // ?3" and three parameters in total. An empty list gives "IN ()", which SQLite accepts and which
  // matches nothing, so the result is empty.
  for (std::size_t i = 0; i < recipient_key_ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "?" + std::to_string(i + 2);
  }
  sql += kBlobsForRecipientsTail;
  Statement select =
      prepare_with_parameters(connection, sql, static_cast<int>(recipient_key_ids.size()) + 1);
  select.bind(1, cohort_scope);
  for (std::size_t i = 0; i < recipient_key_ids.size(); ++i) {
    // The numbering must follow the same i + 2 rule as the placeholders above, or recipients land
    // on the wrong parameter.
    select.bind(static_cast<int>(i + 2), recipient_key_ids[i]);
  }
  std::vector<BlobBytes> out;
  while (select.step()) out.push_back(blob_column(select, 0));
  return out;
}

std::vector<PendingKeyGrantRow> key_grant_pending_list(Connection& connection,
                                                    const BlobHash& at_rest_sha256,
                                                    std::string_view cohort_scope) {
  Statement select = prepare_with_parameters(connection, kPendingList, 2);
  select.bind_blob(1, at_rest_sha256).bind(2, cohort_scope);
  std::vector<PendingKeyGrantRow> out;
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.text("attestation_id"), reader.text("signer_key_id")});
  }
  return out;
}

std::optional<std::string> minter_of_blob(Connection& connection, const BlobHash& at_rest_sha256) {
  Statement select = prepare_with_parameters(connection, kMinterOfBlob, 2);
  // The envelope is JSON and carries the hash as hex text, so the bytes are encoded first; binding
  // a blob, as the grant reads do, would never equal that text.
  select.bind(1, kContentKeyGrantType).bind(2, base::hex_encode(at_rest_sha256));
  if (!select.step()) return std::nullopt;
  return RowReader(select).text("attesting_key_id");
}

SealedContentKemHalves load_content_kem_private_halves(Connection& connection) {
  Statement select = prepare_with_parameters(connection, kContentKemHalves, 0);
  if (!select.step()) {
    // The code is 0 because SQLite itself reported no failure, only an absent row. Using
    // SqliteError lets callers handle this along with real step failures.
    throw SqliteError(SqliteError::Kind::kStep, 0, "Query returned no rows");
  }
  const RowReader reader(select);
  return SealedContentKemHalves{reader.text("content_x25519_privkey_sealed_b64"),
                                reader.text("content_ml_kem_768_privkey_sealed_b64")};
}

}  // namespace fenra::store::sqlite
