// The grants that key grant sets carry, on PostgreSQL: the reads that assemble a set (at-rest
// grants less this node's retention wrap, a community epoch's member grants, a stream's key
// state and its owner-sealed wraps), the emission ledger (key_grant_emitted_at, TIMESTAMPTZ) and
// the writes of key grant admission. Grant rows are only ever added: an (item, recipient) pair
// already stored keeps its row, and each grant write is one transaction.
//
// Text orderings are byte orderings (COLLATE "C"), as SQLite orders them. Epochs are BIGINT: an
// epoch above 2^63 - 1 is refused before anything is written.

#include <limits>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;
using federation::BlobHash;

namespace {

using federation::at_rest::kSelfRetentionRecipient;

// $2 is bound to kSelfRetentionRecipient, which drops the node's own wrap. kBlobWatermark and
// kBlobDirty apply the same exclusion, so the grants listed here are the ones whose times decide
// whether the blob is dirty.
constexpr std::string_view kAtRestGrants =
    "SELECT recipient_key_id, wrap_algorithm, wrapped_dek FROM fenralens.federation_blob_key_grants "
    "WHERE at_rest_sha256 = $1 AND recipient_key_id <> $2 ORDER BY recipient_key_id COLLATE \"C\"";
constexpr std::string_view kMemberGrantsForEpoch =
    "SELECT member_key_id, wrap_algorithm, wrapped_dek FROM "
    "fenralens.federation_community_dek_member_grants WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3 ORDER BY member_key_id COLLATE \"C\"";
// The highest epoch wins: with epochs 1, 2 and 3 stored, the row for 3 is returned. The LEFT JOIN
// keeps an epoch that has no row in the counts table, and COALESCE turns its missing count into 0.
// The two timestamps are reduced to booleans, so their times never leave the database.
constexpr std::string_view kLatestStreamDek =
    "SELECT d.stream_id, d.epoch, d.owner_key_id, d.cohort_scope, d.group_key_id, "
    "d.self_retention_wrap, COALESCE(c.chunk_count, 0) AS chunk_count, d.closed_at IS NOT NULL AS "
    "closed, d.terminated_at IS NOT NULL AS terminated FROM fenralens.federation_stream_deks d "
    "LEFT JOIN fenralens.federation_stream_epoch_counts c ON c.stream_id = d.stream_id AND "
    "c.epoch = d.epoch WHERE d.stream_id = $1 ORDER BY d.epoch DESC LIMIT 1";
// This looks at the chunk rows of the whole stream, whatever their epoch, so it can be true while
// the latest epoch's chunk_count is 0.
constexpr std::string_view kStreamHasChunks =
    "SELECT EXISTS(SELECT 1 FROM fenralens.federation_stream_chunks WHERE stream_id = $1) AS "
    "has_chunks";
constexpr std::string_view kStreamOwner =
    "SELECT owner_key_id FROM fenralens.federation_streams WHERE stream_id = $1";
// The same recipient may hold wraps from several sealers for one epoch, since the sealer is part
// of the row's key. The filter on $3 keeps the result to one wrap per recipient.
constexpr std::string_view kStreamDekGrants =
    "SELECT recipient_key_id, wrap_algorithm, wrapped_dek FROM "
    "fenralens.federation_stream_dek_grants WHERE stream_id = $1 AND epoch = $2 AND "
    "sealer_key_id = $3 ORDER BY recipient_key_id COLLATE \"C\"";
// A conflict affects 0 rows, which is how stream_dek_put_grants tells new wraps from stored ones.
// The stored row also keeps its first wrapped_dek and cohort_scope, even if the new values differ.
constexpr std::string_view kInsertStreamDekGrant =
    "INSERT INTO fenralens.federation_stream_dek_grants (stream_id, epoch, sealer_key_id, "
    "recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7) ON CONFLICT (stream_id, epoch, sealer_key_id, recipient_key_id) DO NOTHING";

// MAX without GROUP BY yields exactly one row even when no grant matches, with NULL in it.
// watermark_of relies on that when it reads row 0 without checking the row count.
constexpr std::string_view kEpochWatermark =
    "SELECT MAX(created_at) AS watermark FROM fenralens.federation_community_dek_member_grants "
    "WHERE community_key_id = $1 AND minter_key_id = $2 AND epoch = $3";
// The mark only moves forward. With a stored mark of 10:05, a late call with 10:03 matches no row
// and changes nothing, so marks arriving out of order cannot make an emitted epoch look dirty
// again.
constexpr std::string_view kEpochMark =
    "UPDATE fenralens.federation_community_dek SET key_grant_emitted_at = $4 WHERE "
    "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND (key_grant_emitted_at IS "
    "NULL OR key_grant_emitted_at < $4)";
// An epoch is dirty when it has a member grant and its mark is NULL or older than the newest
// grant. With grants at 10:00 and 10:05, a mark of 10:00 is dirty and a mark of 10:05 is not,
// because the comparison is strict. The EXISTS test is needed because an epoch without grants and
// with a NULL mark would otherwise be listed.
constexpr std::string_view kEpochDirty =
    "SELECT d.community_key_id, d.epoch FROM fenralens.federation_community_dek d WHERE "
    "d.minter_key_id = $1 AND EXISTS (SELECT 1 FROM "
    "fenralens.federation_community_dek_member_grants g WHERE g.community_key_id = "
    "d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = d.epoch) AND "
    "(d.key_grant_emitted_at IS NULL OR d.key_grant_emitted_at < (SELECT MAX(g.created_at) FROM "
    "fenralens.federation_community_dek_member_grants g WHERE g.community_key_id = "
    "d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = d.epoch)) ORDER BY "
    "d.community_key_id COLLATE \"C\", d.epoch";
// The retention wrap must be left out here exactly as in kBlobDirty. If the dirty test alone
// counted it, a retention wrap newer than the other grants would keep the blob dirty even after it
// was marked with this watermark.
constexpr std::string_view kBlobWatermark =
    "SELECT MAX(created_at) AS watermark FROM fenralens.federation_blob_key_grants WHERE "
    "at_rest_sha256 = $1 AND recipient_key_id <> $2";
// This follows the forward-only rule of kEpochMark, but the mark sits on the blob row itself, so
// once that row is deleted the update matches nothing.
constexpr std::string_view kBlobMark =
    "UPDATE fenralens.federation_blobs SET key_grant_emitted_at = $2 WHERE sha256 = $1 AND "
    "(key_grant_emitted_at IS NULL OR key_grant_emitted_at < $2)";
// A blob must be in the one named tier and have a grant to someone other than the retention
// recipient; a blob holding only its retention wrap is never listed. $2 appears twice, in the
// existence test and in the newest-grant test, and both need it for the reason given at
// kBlobWatermark.
constexpr std::string_view kBlobDirty =
    "SELECT b.sha256 FROM fenralens.federation_blobs b WHERE b.author_key_id = $1 AND "
    "b.crypto_tier = 'invisible_encrypted' AND EXISTS (SELECT 1 FROM "
    "fenralens.federation_blob_key_grants g WHERE g.at_rest_sha256 = b.sha256 AND "
    "g.recipient_key_id <> $2) AND (b.key_grant_emitted_at IS NULL OR b.key_grant_emitted_at < "
    "(SELECT MAX(g.created_at) FROM fenralens.federation_blob_key_grants g WHERE "
    "g.at_rest_sha256 = b.sha256 AND g.recipient_key_id <> $2)) ORDER BY b.sha256";
// Only the wraps the stream row's owner sealed count.
constexpr std::string_view kStreamWatermark =
    "SELECT MAX(g.created_at) AS watermark FROM fenralens.federation_stream_dek_grants g JOIN "
    "fenralens.federation_stream_deks d ON d.stream_id = g.stream_id AND d.epoch = g.epoch AND "
    "d.owner_key_id = g.sealer_key_id WHERE g.stream_id = $1 AND g.epoch = $2";
// The mark is forward-only as in kEpochMark, and is kept per stream epoch, so emitting epoch 2
// leaves the state of epoch 1 alone.
constexpr std::string_view kStreamMark =
    "UPDATE fenralens.federation_stream_deks SET key_grant_emitted_at = $3 WHERE stream_id = $1 "
    "AND epoch = $2 AND (key_grant_emitted_at IS NULL OR key_grant_emitted_at < $3)";
// The sealer is compared with the owner in both subselects, matching the join in kStreamWatermark.
// A wrap from another sealer therefore neither makes an epoch dirty nor raises the watermark it is
// marked with.
constexpr std::string_view kStreamDirty =
    "SELECT d.stream_id, d.epoch, d.cohort_scope, d.owner_key_id FROM "
    "fenralens.federation_stream_deks d WHERE d.owner_key_id = $1 AND EXISTS (SELECT 1 FROM "
    "fenralens.federation_stream_dek_grants g WHERE g.stream_id = d.stream_id AND g.epoch = "
    "d.epoch AND g.sealer_key_id = d.owner_key_id) AND (d.key_grant_emitted_at IS NULL OR "
    "d.key_grant_emitted_at < (SELECT MAX(g.created_at) FROM fenralens.federation_stream_dek_grants "
    "g WHERE g.stream_id = d.stream_id AND g.epoch = d.epoch AND g.sealer_key_id = "
    "d.owner_key_id)) ORDER BY d.stream_id COLLATE \"C\", d.epoch";

// created_at is not supplied, although the watermark and dirty queries depend on it, so its value
// comes from the table rather than the caller. On a conflict the old row stays as it was, and a
// repeated grant does not make the epoch dirty again.
constexpr std::string_view kPutMemberGrant =
    "INSERT INTO fenralens.federation_community_dek_member_grants (community_key_id, "
    "minter_key_id, epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ($1, $2, $3, $4, $5, "
    "$6) ON CONFLICT (community_key_id, minter_key_id, epoch, member_key_id) DO NOTHING";
// A binding is stranded when its minter has neither a DEK row nor a member grant for the epoch
// on this node.
constexpr std::string_view kRebindStranded =
    "UPDATE fenralens.federation_community_blob_epoch b SET minter_key_id = $2 WHERE "
    "b.community_key_id = $1 AND b.epoch = $3 AND b.minter_key_id <> $2 AND NOT EXISTS (SELECT 1 "
    "FROM fenralens.federation_community_dek d WHERE d.community_key_id = b.community_key_id AND "
    "d.minter_key_id = b.minter_key_id AND d.epoch = b.epoch) AND NOT EXISTS (SELECT 1 FROM "
    "fenralens.federation_community_dek_member_grants g WHERE g.community_key_id = "
    "b.community_key_id AND g.minter_key_id = b.minter_key_id AND g.epoch = b.epoch)";
// The LEFT JOIN keeps a binding whose blob row is gone, with a NULL author. There is no filter on
// evicted_at, so evicted bindings are returned as well.
constexpr std::string_view kBindingsOfOtherMinters =
    "SELECT b.at_rest_sha256, b.minter_key_id, f.author_key_id FROM "
    "fenralens.federation_community_blob_epoch b LEFT JOIN fenralens.federation_blobs f ON "
    "f.sha256 = b.at_rest_sha256 WHERE b.community_key_id = $1 AND b.epoch = $3 AND "
    "b.minter_key_id <> $2 ORDER BY b.at_rest_sha256";
// The expected minter in the WHERE clause makes this a compare-and-set: if another call has
// already moved the binding, the update matches nothing instead of overwriting the newer minter.
constexpr std::string_view kRebindOne =
    "UPDATE fenralens.federation_community_blob_epoch SET minter_key_id = $3 WHERE "
    "at_rest_sha256 = $1 AND minter_key_id = $2";
// The signer is not part of the conflict key, so a second insert for the same blob, scope and
// attestation keeps the signer recorded first.
constexpr std::string_view kPutPending =
    "INSERT INTO fenralens.federation_key_grant_pending (at_rest_sha256, cohort_scope, "
    "attestation_id, signer_key_id) VALUES ($1, $2, $3, $4) ON CONFLICT (at_rest_sha256, "
    "cohort_scope, attestation_id) DO NOTHING";

// Runs one statement on a client of its own, with no surrounding transaction. That suits
// operations whose whole effect is a single statement; work that needs several to succeed together
// must hold one client and a Transaction, as the grant writes do.
PgResult query(PostgresBackend& backend, std::string_view operation, std::string_view sql,
               std::initializer_list<PgParam> params) {
  PgPool::Client client = take_client(backend, std::string(operation) + ": ");
  return run(*client, operation, sql, params);
}

// The epoch as the BIGINT columns hold it; one above 2^63 - 1 is refused.
std::int64_t bigint_epoch(std::uint64_t epoch) {
  // Without this test the cast would wrap: 2^63 would become -2^63 and address a different,
  // negative epoch.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw BlobError::invalid_argument("epoch exceeds i64");
  }
  return static_cast<std::int64_t>(epoch);
}

// A negative stored value is read as 0, since casting -1 directly would give 2^64 - 1.
// stream_key_state uses this for chunk_count as well as for the epoch.
std::uint64_t read_epoch(const PgResult& result, int row, std::string_view name) {
  const std::int64_t value = column(result, row, name, &PgResult::int64);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The recipient column's name is a parameter because the member grant table calls it member_key_id
// where the other two use recipient_key_id. Each statement passed here must also select
// wrap_algorithm and wrapped_dek. Rows keep the order the SQL gave them.
std::vector<federation::AtRestGrant> grant_rows(const PgResult& result, std::string_view recipient) {
  std::vector<federation::AtRestGrant> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    out.push_back({column(result, row, recipient, &PgResult::text),
                   column(result, row, "wrap_algorithm", &PgResult::text),
                   column(result, row, "wrapped_dek", &PgResult::text)});
  }
  return out;
}

// Column 0 as a nullable timestamp; an unreadable value is "decode column 0: {reason}".
std::optional<base::Instant> watermark_of(const PgResult& result) {
  // Safe to read row 0 only for an aggregate query, which returns a row in any case. The result is
  // empty when no grant matched.
  return column(result, 0, 0, &PgResult::opt_instant);
}

}  // namespace

// ---- Assembly reads ----

std::vector<federation::AtRestGrant> PostgresBlobStorage::list_at_rest_grants(
    const BlobHash& at_rest_sha256) const {
  return grant_rows(query(*backend_, "list_at_rest_grants", kAtRestGrants,
                          {digest(at_rest_sha256), kSelfRetentionRecipient}),
                    "recipient_key_id");
}

std::vector<federation::AtRestGrant> PostgresBlobStorage::community_dek_member_grants_for_epoch(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::uint64_t epoch) const {
  // An epoch beyond the column's range cannot have been stored, so this read answers with an empty
  // list where the writes throw through bigint_epoch.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return grant_rows(query(*backend_, "community_dek_member_grants_for_epoch", kMemberGrantsForEpoch,
                          {community_key_id, minter_key_id, static_cast<std::int64_t>(epoch)}),
                    "member_key_id");
}

// Combines three reads on one client. No transaction surrounds them, so each sees the store as it
// stands when that statement starts.
federation::StreamKeyState PostgresBlobStorage::stream_key_state(std::string_view stream_id) const {
  constexpr std::string_view kContext = "stream_key_state";
  PgPool::Client client = take_client(*backend_, "stream_key_state: ");
  federation::StreamKeyState state;
  const PgResult latest = run(*client, kContext, kLatestStreamDek, {stream_id});
  // Without a key row latest_epoch is left as constructed, and the two reads below still run, so a
  // stream that has chunks or an owner but no key epoch is reported as such.
  if (latest.rows() > 0) {
    federation::StreamDekEpoch epoch;
    epoch.stream_id = column(latest, 0, "stream_id", &PgResult::text);
    epoch.epoch = read_epoch(latest, 0, "epoch");
    epoch.owner_key_id = column(latest, 0, "owner_key_id", &PgResult::text);
    epoch.cohort_scope = column(latest, 0, "cohort_scope", &PgResult::text);
    epoch.group_key_id = column(latest, 0, "group_key_id", &PgResult::text);
    epoch.self_retention_wrap = column(latest, 0, "self_retention_wrap", &PgResult::text);
    epoch.chunk_count = read_epoch(latest, 0, "chunk_count");
    epoch.closed = column(latest, 0, "closed", &PgResult::boolean);
    epoch.terminated = column(latest, 0, "terminated", &PgResult::boolean);
    state.latest_epoch = std::move(epoch);
  }
  state.has_chunks =
      column(run(*client, kContext, kStreamHasChunks, {stream_id}), 0, "has_chunks", &PgResult::boolean);
  const PgResult owner = run(*client, kContext, kStreamOwner, {stream_id});
  // This owner comes from the stream's own row and is separate from the owner on the latest epoch,
  // which comes from the key row. The column may be NULL, hence the optional read; with no stream
  // row the field keeps its initial value.
  if (owner.rows() > 0) state.owner_key_id = column(owner, 0, "owner_key_id", &PgResult::opt_text);
  return state;
}

// The epoch is already signed here and in stream_dek_put_grants, so it is bound as given, without
// the range check that the unsigned epochs go through.
std::vector<federation::StreamDekGrant> PostgresBlobStorage::stream_dek_grants(
    std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id) const {
  const PgResult result =
      query(*backend_, "stream_dek_grants", kStreamDekGrants, {stream_id, epoch, sealer_key_id});
  std::vector<federation::StreamDekGrant> out;
  // The rows pass through grant_rows because both grant types carry the same three values; the
  // recipient order of the query is kept.
  for (const federation::AtRestGrant& row : grant_rows(result, "recipient_key_id")) {
    out.push_back({row.recipient_key_id, row.wrap_algorithm, row.wrapped_dek});
  }
  return out;
}

// Returns how many wraps were new, not how many were passed. For three wraps of which one
// recipient is already stored, the inserts affect 1, 0 and 1 rows and the result is 2. A recipient
// repeated within the list counts once, and an empty list commits nothing and returns 0.
std::uint64_t PostgresBlobStorage::stream_dek_put_grants(
    std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id,
    std::string_view cohort_scope, const std::vector<federation::StreamDekGrant>& wraps) const {
  constexpr std::string_view kContext = "stream_dek_put_grants";
  PgPool::Client client = take_client(*backend_, "stream_dek_put_grants: ");
  Transaction tx(*client, kContext);
  std::uint64_t stored = 0;
  for (const federation::StreamDekGrant& wrap : wraps) {
    stored += static_cast<std::uint64_t>(
        run(*client, kContext, kInsertStreamDekGrant,
            {stream_id, epoch, sealer_key_id, wrap.recipient_key_id, wrap.wrap_algorithm,
             wrap.wrapped_dek, cohort_scope})
            .affected());
  }
  // The commit comes after the whole loop: if an insert throws, control leaves before this line
  // and the transaction's destructor rolls back the wraps already inserted.
  tx.commit(kContext);
  return stored;
}

// ---- The emission ledger ----

std::optional<base::Instant> PostgresBlobStorage::community_dek_key_grant_watermark(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::uint64_t epoch) const {
  // Passing this value on to community_dek_mark_key_grant_emitted, rather than a later clock time,
  // keeps the ledger exact: a grant stamped after the watermark is newer than the mark and makes
  // the epoch dirty again.
  return watermark_of(query(*backend_, "community_dek_key_grant_watermark", kEpochWatermark,
                            {community_key_id, minter_key_id, bigint_epoch(epoch)}));
}

void PostgresBlobStorage::community_dek_mark_key_grant_emitted(std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::uint64_t epoch,
                                                               const base::Instant& at) const {
  // The affected count is dropped, so an unknown epoch and a mark that is already as new look the
  // same to the caller as a successful update.
  query(*backend_, "community_dek_mark_key_grant_emitted", kEpochMark,
        {community_key_id, minter_key_id, bigint_epoch(epoch), at});
}

// Covers all communities for which this minter has a key row, ordered by community and then epoch.
// The minter is not repeated in the result, as it is the one the caller passed.
std::vector<federation::CommunityDekEpochRef>
PostgresBlobStorage::community_dek_list_key_grant_dirty(std::string_view minter_key_id) const {
  const PgResult result =
      query(*backend_, "community_dek_list_key_grant_dirty", kEpochDirty, {minter_key_id});
  std::vector<federation::CommunityDekEpochRef> out;
  for (int row = 0; row < result.rows(); ++row) {
    out.push_back({column(result, row, "community_key_id", &PgResult::text),
                   read_epoch(result, row, "epoch")});
  }
  return out;
}

// Empty when the blob has no grant beyond the retention wrap, which is also when kBlobDirty leaves
// it out.
std::optional<base::Instant> PostgresBlobStorage::blob_key_grant_watermark(
    const BlobHash& at_rest_sha256) const {
  return watermark_of(query(*backend_, "blob_key_grant_watermark", kBlobWatermark,
                            {digest(at_rest_sha256), kSelfRetentionRecipient}));
}

void PostgresBlobStorage::blob_mark_key_grant_emitted(const BlobHash& at_rest_sha256,
                                                      const base::Instant& at) const {
  query(*backend_, "blob_mark_key_grant_emitted", kBlobMark, {digest(at_rest_sha256), at});
}

std::vector<federation::BlobHash> PostgresBlobStorage::blob_list_key_grant_dirty(
    std::string_view author_key_id) const {
  const PgResult result = query(*backend_, "blob_list_key_grant_dirty", kBlobDirty,
                                {author_key_id, kSelfRetentionRecipient});
  std::vector<federation::BlobHash> out;
  for (int row = 0; row < result.rows(); ++row) {
    const std::vector<std::uint8_t> bytes = column(result, row, "sha256", &PgResult::bytes);
    // The check guards the copy into the fixed-size hash below. A single malformed row aborts the
    // listing rather than being skipped.
    if (bytes.size() != 32) {
      throw BlobError::backend("blob_list_key_grant_dirty: sha256 is " +
                               std::to_string(bytes.size()) + " bytes, not 32");
    }
    federation::BlobHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    out.push_back(hash);
  }
  return out;
}

// Also empty when the epoch has wraps but none from its owner, or when its key row is missing,
// because the join then finds no pair.
std::optional<base::Instant> PostgresBlobStorage::stream_dek_key_grant_watermark(
    std::string_view stream_id, std::uint64_t epoch) const {
  return watermark_of(query(*backend_, "stream_dek_key_grant_watermark", kStreamWatermark,
                            {stream_id, bigint_epoch(epoch)}));
}

// The epoch is range-checked while the parameters are built, so a refused one throws before query
// takes a client.
void PostgresBlobStorage::stream_dek_mark_key_grant_emitted(std::string_view stream_id,
                                                            std::uint64_t epoch,
                                                            const base::Instant& at) const {
  query(*backend_, "stream_dek_mark_key_grant_emitted", kStreamMark,
        {stream_id, bigint_epoch(epoch), at});
}

// Each reference carries the scope and owner besides the stream and epoch. The owner is what
// stream_dek_grants needs as the sealer to fetch the wraps that made the epoch dirty.
std::vector<federation::StreamDekEpochRef> PostgresBlobStorage::stream_dek_list_key_grant_dirty(
    std::string_view owner_key_id) const {
  const PgResult result =
      query(*backend_, "stream_dek_list_key_grant_dirty", kStreamDirty, {owner_key_id});
  std::vector<federation::StreamDekEpochRef> out;
  for (int row = 0; row < result.rows(); ++row) {
    out.push_back({column(result, row, "stream_id", &PgResult::text), read_epoch(result, row, "epoch"),
                   column(result, row, "cohort_scope", &PgResult::text),
                   column(result, row, "owner_key_id", &PgResult::text)});
  }
  return out;
}

// ---- Admission's writes ----

std::uint64_t PostgresBlobStorage::community_dek_put_member_grants(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
    const std::vector<federation::AtRestGrant>& wraps) const {
  const std::int64_t bound = bigint_epoch(epoch);  // refused before a client is taken
  constexpr std::string_view kContext = "community_dek_put_member_grants";
  PgPool::Client client = take_client(*backend_, "community_dek_put_member_grants: ");
  Transaction tx(*client, "grants tx");
  std::uint64_t inserted = 0;
  // The counting works as in stream_dek_put_grants: each insert adds 1 for a new member and 0 for
  // one already stored. All wraps share the checked epoch in bound.
  for (const federation::AtRestGrant& wrap : wraps) {
    inserted += static_cast<std::uint64_t>(
        run(*client, kContext, kPutMemberGrant,
            {community_key_id, minter_key_id, bound, wrap.recipient_key_id, wrap.wrap_algorithm,
             wrap.wrapped_dek})
            .affected());
  }
  tx.commit("grants commit");
  return inserted;
}

// The test and the move are one UPDATE, so no binding is moved on the strength of an earlier read.
// A binding of minter A moves to the given minter when neither a key row nor a member grant from A
// exists for that epoch; a single grant from A to any member keeps it in place. The result is the
// number moved.
std::uint64_t PostgresBlobStorage::rebind_stranded_blob_epochs(std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::uint64_t epoch) const {
  return static_cast<std::uint64_t>(query(*backend_, "rebind_stranded_blob_epochs",
                                          kRebindStranded,
                                          {community_key_id, minter_key_id, bigint_epoch(epoch)})
                                        .affected());
}

// Lists the bindings that rebind_stranded_blob_epochs may leave behind, stranded or not, with what
// a caller needs to judge them one at a time. The minter returned is the value rebind_blob_epoch
// expects as from_minter_key_id.
std::vector<federation::AuthoredBlobBinding>
PostgresBlobStorage::community_dek_bindings_of_other_minters(std::string_view community_key_id,
                                                             std::string_view minter_key_id,
                                                             std::uint64_t epoch) const {
  // Out-of-range epochs are answered here with an empty list, so the bigint_epoch call below
  // cannot throw.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  const PgResult result =
      query(*backend_, "community_dek_bindings_of_other_minters", kBindingsOfOtherMinters,
            {community_key_id, minter_key_id, bigint_epoch(epoch)});
  std::vector<federation::AuthoredBlobBinding> out;
  for (int row = 0; row < result.rows(); ++row) {
    const std::vector<std::uint8_t> sha = column(result, row, "at_rest_sha256", &PgResult::bytes);
    if (sha.size() != 32) {
      throw BlobError::backend("community_dek_bindings_of_other_minters: at_rest_sha256 is " +
                               std::to_string(sha.size()) + " bytes, not 32");
    }
    federation::AuthoredBlobBinding binding;
    std::copy(sha.begin(), sha.end(), binding.at_rest_sha256.begin());
    binding.minter_key_id = column(result, row, "minter_key_id", &PgResult::text);
    // Read as optional because the joined blob row may be missing; an empty author therefore does
    // not mean the binding itself is invalid.
    binding.author_key_id = column(result, row, "author_key_id", &PgResult::opt_text);
    out.push_back(std::move(binding));
  }
  return out;
}

// True means the binding still named from_minter_key_id and was updated. False covers both an
// unknown blob and a binding that now names another minter. With two different minters, repeating
// a successful call returns false.
bool PostgresBlobStorage::rebind_blob_epoch(const BlobHash& at_rest_sha256,
                                            std::string_view from_minter_key_id,
                                            std::string_view to_minter_key_id) const {
  return query(*backend_, "rebind_blob_epoch", kRebindOne,
               {digest(at_rest_sha256), from_minter_key_id, to_minter_key_id})
             .affected() > 0;
}

// Safe to repeat: a second call for the same blob, scope and attestation succeeds without changing
// the row, and the caller is not told which of the two happened.
void PostgresBlobStorage::key_grant_pending_put(const BlobHash& at_rest_sha256,
                                                std::string_view cohort_scope,
                                                std::string_view attestation_id,
                                                std::string_view signer_key_id) const {
  query(*backend_, "key_grant_pending_put", kPutPending,
        {digest(at_rest_sha256), cohort_scope, attestation_id, signer_key_id});
}

}  // namespace fenra::store::postgres
