/*
 * Stores, reads and deletes content-addressed blobs as rows of federation_blobs, keyed by digest.
 * A body goes in inline, as an external reference or, for a chunked blob, as a manifest whose
 * children are rows of their own, and body_of_row turns the stored columns back into a body.
 * Reading a body with get_blob also counts as an access; the batch read leaves that to
 * record_accesses. Deletion takes the root along with the children that no other root names, in
 * one transaction. Each operation borrows its own client from the pool.
 */
#include "blob/blob_rows.hpp"

#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "fenra/base/text.hpp"
#include "fenra/store/common/store_error.hpp"
#include "blob/statements.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::store::postgres::blob {

namespace {

// The first writer wins: storing a digest that is already present changes nothing, so its scope,
// tier, author and media type stay as first written.
constexpr std::string_view kStoreLocalSql =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, $2, $3, $4, "
    "$5, $6, $7, $8, $9) ON CONFLICT (sha256) DO NOTHING";

// Names no scope, tier or author, so a chunk row takes the table's defaults for those columns.
constexpr std::string_view kChunkRowSql =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING";

// One statement both stamps the access and returns the body, so no deletion can slip in between. A
// missing digest updates nothing and returns no row.
constexpr std::string_view kGetBlobSql =
    "UPDATE fenralens.federation_blobs SET access_count = access_count + 1, last_accessed_at = "
    "NOW() WHERE sha256 = $1 RETURNING storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, crypto_tier";

// Asking whether a blob exists counts as an access too. The constant in RETURNING avoids sending
// the body back just to learn that the row is there.
constexpr std::string_view kHasBlobSql =
    "UPDATE fenralens.federation_blobs SET access_count = access_count + 1, last_accessed_at = "
    "NOW() WHERE sha256 = $1 RETURNING 1::int4 AS one";

// A plain SELECT, so looking at the head leaves the access count and time alone, and the body is
// not fetched.
constexpr std::string_view kBlobHeadSql =
    "SELECT storage_kind, crypto_tier, cohort_scope, size_bytes FROM fenralens.federation_blobs "
    "WHERE sha256 = $1";

// The LEFT JOIN keeps blobs that have no community binding; for those, community_key_id is NULL.
constexpr std::string_view kProvenanceSql =
    "SELECT b.author_key_id, b.cohort_scope, e.community_key_id FROM fenralens.federation_blobs "
    "b LEFT JOIN fenralens.federation_community_blob_epoch e ON e.at_rest_sha256 = b.sha256 "
    "WHERE b.sha256 = $1";

constexpr std::string_view kBlobCohortScopeSql =
    "SELECT cohort_scope FROM fenralens.federation_blobs WHERE sha256 = $1";

// The children a deletion of the root takes along: those no other root names. A chunk or page
// that another DAG shares stays with its row and binding, so deleting one DAG never leaves
// another one short of a child.
// The delete locks its own row, then every child page it names, in digest order, before it
// chooses the pages no other root names (see hold_blob_row).
constexpr std::string_view kLockRootSql =
    "SELECT 1 FROM fenralens.federation_blobs WHERE sha256 = $1 FOR UPDATE";
// The digest order lets two deletions that share pages lock them in the same sequence, so they
// queue instead of deadlocking. FOR UPDATE OF b locks the blob rows only, not the relation rows.
constexpr std::string_view kLockChildrenSql =
    "SELECT b.sha256 FROM fenralens.federation_blobs b JOIN fenralens.federation_manifest_children "
    "c ON c.child_sha256 = b.sha256 WHERE c.root_sha256 = $1 ORDER BY b.sha256 FOR UPDATE OF b";
// For example, if root A names c1 and c2 while root B names c2, deleting A selects c1 alone.
constexpr std::string_view kChildrenSql =
    "SELECT c.child_sha256 FROM fenralens.federation_manifest_children c WHERE c.root_sha256 = $1 "
    "AND NOT EXISTS (SELECT 1 FROM fenralens.federation_manifest_children o WHERE "
    "o.child_sha256 = c.child_sha256 AND o.root_sha256 <> c.root_sha256)";
constexpr std::string_view kDeleteBindingSql =
    "DELETE FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 = $1";
constexpr std::string_view kDeleteBlobSql =
    "DELETE FROM fenralens.federation_blobs WHERE sha256 = $1";
// Removes this root's links only. In the example above, once A's links are gone c2 belongs to B
// alone, and a later deletion of B takes it along.
constexpr std::string_view kDeleteChildrenSql =
    "DELETE FROM fenralens.federation_manifest_children WHERE root_sha256 = $1";

}  // namespace

// Returns nullopt when the digest is not held. The read leaves the access columns untouched.
std::optional<std::string> held_blob_cohort_scope(PostgresBackend& backend,
                                                  const federation::BlobHash& sha256) {
  constexpr std::string_view kContext = "blob_cohort_scope";
  PgPool::Client client = take_client(backend);
  const PgResult result = run(*client, kContext, kBlobCohortScopeSql, {digest(sha256)});
  if (!at_most_one(result, kContext)) return std::nullopt;
  try {
    // A decoding failure is turned into a BlobError, so callers of this function meet the same
    // error type as for the missing-body and argument errors of the blob code.
    return result.text(0, "cohort_scope");
  } catch (const PgError& error) {
    throw federation::BlobError::backend(std::string("decode column cohort_scope: ") +
                                         error.what());
  }
}

BlobRows::BlobRows(std::shared_ptr<PostgresBackend> backend, std::uint64_t inline_cap)
    : backend_(std::move(backend)), inline_cap_(inline_cap) {}

void BlobRows::store_blob_local(const federation::BlobHash& sha256, const federation::BlobBody& body,
                                const std::optional<std::string>& media_type,
                                std::string_view cohort_scope, federation::CryptoTier crypto_tier,
                                const std::optional<std::string>& author_key_id) const {
  // The floor first: a body of any kind at a refused tier reports the floor.
  federation::blob::check_storage_floor(cohort_scope, crypto_tier);
  // A chunked body needs a row for each chunk, which this single insert can't provide, so it is
  // refused before a client is taken.
  if (std::holds_alternative<federation::blob_body::ChunkDag>(body)) {
    throw federation::BlobError::invalid_argument(
        "store_blob_local does not accept a ChunkDag body \u2014 use put_blob_chunks");
  }
  // The size is checked for a bigint column, which is what the cast to int64 in the insert relies
  // on. The checks run before a client is borrowed, so rejected input costs no connection.
  const store::blob::BodyColumns row =
      store::blob::checked_body(sha256, body, inline_cap_, federation::SizeColumn::PostgresBigint);

  PgPool::Client client = take_client(*backend_);
  const std::optional<PgParam> bytes =
      row.bytes_inline ? std::optional(PgParam::bytes(*row.bytes_inline)) : std::nullopt;
  // An external body has no inline bytes and sends NULL for them. The result is not examined, so a
  // digest that was already stored looks the same to the caller as a fresh insert.
  run(*client, "store_blob_local insert", kStoreLocalSql,
      {digest(sha256), row.storage_kind, bytes ? *bytes : PgParam(std::nullopt), row.external_ref,
       static_cast<std::int64_t>(row.size), media_type, cohort_scope, federation::crypto_tier_label(crypto_tier), author_key_id});
}

// The rows become visible together at the commit; if one insert throws, the commit is not reached
// and none of them is kept. The values go in as given, so the caller must supply digest, kind and
// size that agree. An empty list commits an empty transaction.
void BlobRows::put_blob_chunks(const std::vector<BlobChunkRow>& rows) const {
  PgPool::Client client = take_client(*backend_);
  Transaction tx(*client, "begin tx");
  for (const BlobChunkRow& row : rows) {
    run(*client, "put_blob_chunks insert", kChunkRowSql,
        {digest(row.sha256), row.storage_kind,
         row.bytes_inline ? PgParam::bytes(*row.bytes_inline) : PgParam(std::nullopt),
         row.external_ref, row.size_bytes, std::nullopt});
  }
  tx.commit("put_blob_chunks commit");
}

namespace {

// The body of row `row` of a result carrying get_blob's columns.
federation::BlobBody body_of_row(const PgResult& result, int row) {
  // The kind decides which columns are read. The tier matters only for chunk_dag: with plaintext
  // the manifest is parsed into a ChunkDag, while another tier yields its raw bytes as an Inline
  // body.
  const std::string kind = column(result, row, "storage_kind", &PgResult::text);
  const std::string tier = column(result, row, "crypto_tier", &PgResult::text);
  if (kind == "s3" || kind == "external_url") {
    federation::blob_body::External external;
    external.uri = column(result, row, "external_ref", &PgResult::text);
    // The sign is tested before the cast because -1 would turn into 18446744073709551615 as an
    // unsigned size.
    const std::int64_t size = column(result, row, "size_bytes", &PgResult::int64);
    if (size < 0)
      throw federation::BlobError::backend("size_bytes column went negative — schema CHECK violated");
    external.size_bytes = static_cast<std::uint64_t>(size);
    external.media_type = column(result, row, "media_type", &PgResult::opt_text);
    return external;
  }
  if (kind == "inline") {
    return federation::blob_body::Inline{column(result, row, "bytes_inline", &PgResult::bytes)};
  }
  if (kind == "chunk_dag") {
    federation::BlobBytes manifest = column(result, row, "bytes_inline", &PgResult::bytes);
    // A sealed manifest is returned unopened: opening it is the caller's business.
    if (tier != "plaintext") return federation::blob_body::Inline{std::move(manifest)};
    return federation::blob_body::ChunkDag{federation::blob::parse_chunk_manifest(manifest)};
  }
  // A kind outside the four handled above is an error, so a new storage kind must be added here
  // before rows of it are read.
  throw federation::BlobError::backend("unknown storage_kind: " + kind);
}

// The bodies of a JSON array of hex digests, with no access recorded; and the accesses of such
// a list, recorded once each.
constexpr std::string_view kUnstampedBlobsSql =
    "SELECT sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, crypto_tier "
    "FROM fenralens.federation_blobs WHERE sha256 IN (SELECT decode(h, 'hex') FROM "
    "jsonb_array_elements_text($1::jsonb) AS h)";
// A digest repeated in the list still adds 1 to its row, since IN tests membership and doesn't
// join. One entry that is not valid hex makes decode fail the whole statement, and then no row is
// stamped.
constexpr std::string_view kRecordAccessesSql =
    "UPDATE fenralens.federation_blobs SET access_count = access_count + 1, last_accessed_at = "
    "NOW() WHERE sha256 IN (SELECT decode(h, 'hex') FROM jsonb_array_elements_text($1::jsonb) AS "
    "h)";

}  // namespace

// The access is stamped by the statement itself, before the body is decoded, so it counts even
// when body_of_row then throws.
std::optional<federation::BlobBody> BlobRows::get_blob(const federation::BlobHash& sha256) const {
  constexpr std::string_view kContext = "get_blob update+select";
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run(*client, kContext, kGetBlobSql, {digest(sha256)});
  if (!at_most_one(result, kContext)) return std::nullopt;
  return body_of_row(result, 0);
}

// Takes a JSON array of hex digests as text. Digests that are not held are simply absent from the
// map, and an empty array gives an empty map. A row whose body can't be decoded throws, and the
// whole batch is lost with it.
std::map<federation::BlobHash, federation::BlobBody> BlobRows::get_blobs_unstamped(
    const std::string& hex_digests) const {
  constexpr std::string_view kContext = "get_blob select";
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run(*client, kContext, kUnstampedBlobsSql, {hex_digests});
  std::map<federation::BlobHash, federation::BlobBody> out;
  for (int row = 0; row < result.rows(); ++row) {
    const std::vector<std::uint8_t> key = column(result, row, "sha256", &PgResult::bytes);
    federation::BlobHash hash{};
    // The copy below writes into a fixed-size hash, so a key of another length would overrun it or
    // fill it only in part; such a row is left out.
    if (key.size() != hash.size()) continue;
    std::copy(key.begin(), key.end(), hash.begin());
    out.emplace(hash, body_of_row(result, row));
  }
  return out;
}

// The companion of get_blobs_unstamped: it takes the same form of list, so a caller can read a
// batch first and record the accesses afterwards. Digests that are not held are ignored.
void BlobRows::record_accesses(const std::string& hex_digests) const {
  constexpr std::string_view kContext = "record blob accesses";
  PgPool::Client client = take_client(*backend_);
  run(*client, kContext, kRecordAccessesSql, {hex_digests});
}

bool BlobRows::has_blob(const federation::BlobHash& sha256) const {
  constexpr std::string_view kContext = "has_blob query";
  PgPool::Client client = take_client(*backend_);
  return at_most_one(run(*client, kContext, kHasBlobSql, {digest(sha256)}), kContext);
}

std::optional<federation::BlobHead> BlobRows::blob_head(const federation::BlobHash& sha256) const {
  constexpr std::string_view kContext = "blob_head";
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run(*client, kContext, kBlobHeadSql, {digest(sha256)});
  if (!at_most_one(result, kContext)) return std::nullopt;
  federation::BlobHead head;
  head.storage_kind = column(result, "storage_kind", &PgResult::text);
  const std::string tier = column(result, "crypto_tier", &PgResult::text);
  head.cohort_scope = column(result, "cohort_scope", &PgResult::text);
  const std::int64_t size = column(result, "size_bytes", &PgResult::int64);
  const std::optional<federation::CryptoTier> parsed = federation::parse_crypto_tier(tier);
  // An unrecognised tier label is reported as an error and never replaced by a default, since the
  // caller would otherwise act on a wrong protection level.
  if (!parsed) throw store::blob::blob_head_unknown_tier(tier);
  head.crypto_tier = *parsed;
  // A negative size is reported as 0 here, whereas body_of_row throws for it.
  head.size_bytes = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  return head;
}

std::optional<federation::BlobProvenance> BlobRows::blob_provenance(const federation::BlobHash& sha256) const {
  constexpr std::string_view kContext = "blob_provenance";
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run(*client, kContext, kProvenanceSql, {digest(sha256)});
  if (!at_most_one(result, kContext)) return std::nullopt;
  federation::BlobProvenance provenance;
  // Author and community may be NULL and are read as optional; the scope is read as a plain text
  // value.
  provenance.author_key_id = column(result, "author_key_id", &PgResult::opt_text);
  provenance.cohort_scope = column(result, "cohort_scope", &PgResult::text);
  provenance.community_key_id = column(result, "community_key_id", &PgResult::opt_text);
  return provenance;
}

// Returns whether the root row existed. The order matters: lock, list the children, then delete,
// with the links removed only after the list has been read from them.
bool BlobRows::delete_blob(const federation::BlobHash& sha256) const {
  PgPool::Client client = take_client(*backend_, "pool get: ");
  Transaction tx(*client, "delete_blob tx");
  // A root written meanwhile that names one of these pages has either committed by the time
  // the locks are granted, and the read below sees it, or waits for this delete to end.
  run(*client, "delete_blob lock", kLockRootSql, {digest(sha256)});
  run(*client, "delete_blob lock", kLockChildrenSql, {digest(sha256)});
  const PgResult children = run(*client, "delete_blob children", kChildrenSql, {digest(sha256)});
  std::vector<federation::BlobBytes> child_digests;
  for (int i = 0; i < children.rows(); ++i) {
    try {
      // The digests are gathered in full before the first delete. decode_column reports failures
      // as StoreError, which is rethrown as BlobError with the same detail.
      child_digests.push_back(decode_column(children, i, "child_sha256", &PgResult::bytes));
    } catch (const StoreError& error) {
      throw federation::BlobError::backend(error.detail());
    }
  }
  // Community bindings of the children and of the root go before the blob rows they refer to, so
  // no binding is left pointing at a deleted blob.
  for (const federation::BlobBytes& child : child_digests) {
    run(*client, "delete_blob satellites", kDeleteBindingSql, {PgParam::bytes(child)});
  }
  run(*client, "delete_blob satellites", kDeleteBindingSql, {digest(sha256)});
  for (const federation::BlobBytes& child : child_digests) {
    run(*client, "delete_blob child", kDeleteBlobSql, {PgParam::bytes(child)});
  }
  run(*client, "delete_blob relation", kDeleteChildrenSql, {digest(sha256)});
  // Only the root's own row decides the result; the children deleted above are not counted. The
  // commit follows either way, so for a root without a row the links and bindings are still
  // cleared and the answer is false.
  const bool deleted = run(*client, "delete_blob", kDeleteBlobSql, {digest(sha256)}).affected() > 0;
  tx.commit("delete_blob commit");
  return deleted;
}

}  // namespace fenra::store::postgres::blob
