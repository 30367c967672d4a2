/*
 * Runs the queries over community keys, epochs, member grants and blob bindings, where a key row
 * is addressed by community, minter and epoch together. A call takes a statement text from the
 * top, prepares and binds it, steps it, and copies the columns out while the statement is alive.
 * The lookups open no transaction, so a caller that needs several to agree must hold one around
 * them. A missing row comes back as an empty optional, an empty list, false or zero. The one
 * writing operation turns live bindings, those whose evicted_at is NULL, into evicted ones.
 */
#include "sql/community_keys.hpp"

#include <utility>

#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kCurrentEpoch =
    "SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2";
constexpr std::string_view kRetainSetting =
    "SELECT retain_past_epochs FROM federation_community_dek_epoch WHERE community_key_id = ?1 "
    "AND minter_key_id = ?2";
// UNION removes duplicates, so a community found in both tables is listed once, and one that has
// just an epoch row is listed too. The ORDER BY applies to the combined result.
constexpr std::string_view kCommunities =
    "SELECT community_key_id FROM federation_community_dek UNION SELECT community_key_id FROM "
    "federation_community_dek_epoch ORDER BY community_key_id";
constexpr std::string_view kEpochs =
    "SELECT epoch, key_state FROM federation_community_dek WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 ORDER BY epoch ASC";
constexpr std::string_view kKeyState =
    "SELECT key_state FROM federation_community_dek WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3";
constexpr std::string_view kMintedAt =
    "SELECT minted_at FROM federation_community_dek WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3";
constexpr std::string_view kSelfRetention =
    "SELECT wrapped_dek FROM federation_community_dek WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3";
// Yields 1 when the epoch has at least one member grant and its key grant was either never emitted
// or emitted before the newest member grant was created. The comparison is strict: with the newest
// grant at 12:00:05, an emission at 12:00:04 is dirty and one at 12:00:05 is not. Without member
// grants the EXISTS is 0, which makes the whole AND 0 even when key_grant_emitted_at is NULL.
constexpr std::string_view kKeyGrantDirty =
    "SELECT EXISTS(SELECT 1 FROM federation_community_dek_member_grants g WHERE "
    "g.community_key_id = d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = "
    "d.epoch) AND (d.key_grant_emitted_at IS NULL OR d.key_grant_emitted_at < (SELECT "
    "MAX(g.created_at) FROM federation_community_dek_member_grants g WHERE g.community_key_id = "
    "d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = d.epoch)) FROM "
    "federation_community_dek d WHERE d.community_key_id = ?1 AND d.minter_key_id = ?2 AND "
    "d.epoch = ?3";
constexpr std::string_view kKeyGrantWatermark =
    "SELECT MAX(created_at) FROM federation_community_dek_member_grants WHERE community_key_id = "
    "?1 AND minter_key_id = ?2 AND epoch = ?3";
// The condition of kKeyGrantDirty moved into the WHERE clause, for one minter across its
// communities. Change the two together, or the list and the single-epoch answer will disagree
// about which epochs are dirty.
constexpr std::string_view kListKeyGrantDirty =
    "SELECT d.community_key_id, d.epoch FROM federation_community_dek d WHERE d.minter_key_id = "
    "?1 AND EXISTS(SELECT 1 FROM federation_community_dek_member_grants g WHERE "
    "g.community_key_id = d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = "
    "d.epoch) AND (d.key_grant_emitted_at IS NULL OR d.key_grant_emitted_at < (SELECT "
    "MAX(g.created_at) FROM federation_community_dek_member_grants g WHERE g.community_key_id = "
    "d.community_key_id AND g.minter_key_id = d.minter_key_id AND g.epoch = d.epoch)) ORDER BY "
    "d.community_key_id, d.epoch";
constexpr std::string_view kHasMemberGrant =
    "SELECT 1 FROM federation_community_dek_member_grants WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3 AND member_key_id = ?4";
constexpr std::string_view kMemberGrantWrap =
    "SELECT wrap_algorithm, wrapped_dek FROM federation_community_dek_member_grants WHERE "
    "community_key_id = ?1 AND minter_key_id = ?2 AND epoch = ?3 AND member_key_id = ?4";
constexpr std::string_view kMemberGrantRecipients =
    "SELECT member_key_id FROM federation_community_dek_member_grants WHERE community_key_id = ?1 "
    "AND minter_key_id = ?2 AND epoch = ?3 ORDER BY member_key_id";
constexpr std::string_view kMemberGrantsForEpoch =
    "SELECT member_key_id, wrap_algorithm, wrapped_dek FROM "
    "federation_community_dek_member_grants WHERE community_key_id = ?1 AND minter_key_id = ?2 "
    "AND epoch = ?3 ORDER BY member_key_id";
// The parameters differ from the epoch-keyed statements: ?2 is the epoch and ?3 the member, since
// the minter is what is being looked for. This is why it is not prepared through epoch_keyed.
constexpr std::string_view kMintersGranting =
    "SELECT DISTINCT minter_key_id FROM federation_community_dek_member_grants WHERE "
    "community_key_id = ?1 AND epoch = ?2 AND member_key_id = ?3 ORDER BY minter_key_id ASC";
// DISTINCT matters because several of the listed members may hold grants from the same minter for
// the same epoch; that pair is then returned once.
constexpr std::string_view kMemberGrantEpochsHead =
    "SELECT DISTINCT minter_key_id, epoch FROM federation_community_dek_member_grants WHERE "
    "community_key_id = ?1 AND member_key_id IN (";
constexpr std::string_view kMemberGrantEpochsTail = ") ORDER BY minter_key_id ASC, epoch ASC";
// There is no evicted_at test here, so a blob that has been evicted still resolves to the key it
// was bound to. Callers that must tell the two apart need kBlobBinding.
constexpr std::string_view kBlobEpoch =
    "SELECT community_key_id, minter_key_id, epoch FROM federation_community_blob_epoch WHERE "
    "at_rest_sha256 = ?1";
constexpr std::string_view kBlobBinding =
    "SELECT community_key_id, minter_key_id, epoch, evicted_at FROM "
    "federation_community_blob_epoch WHERE at_rest_sha256 = ?1";
// The count covers bindings that are still live; it falls to zero once the epoch has been evicted,
// though the binding rows remain.
constexpr std::string_view kEpochObjectCount =
    "SELECT COUNT(*) FROM federation_community_blob_epoch WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3 AND evicted_at IS NULL";
// The eviction of one epoch's live objects (?4: the stamp), in this order inside one transaction:
// the grants and the blob rows are selected through the live bindings, so they go before the
// bindings are stamped.
constexpr std::string_view kEvictEpochGrants =
    "DELETE FROM federation_blob_key_grants WHERE at_rest_sha256 IN ( SELECT at_rest_sha256 FROM "
    "federation_community_blob_epoch WHERE community_key_id = ?1 AND minter_key_id = ?2 AND epoch "
    "= ?3 AND evicted_at IS NULL)";
// Deletes the blob rows but leaves their bindings in place, so what an evicted hash belonged to
// can still be looked up.
constexpr std::string_view kEvictEpochBlobs =
    "DELETE FROM federation_blobs WHERE sha256 IN ( SELECT at_rest_sha256 FROM "
    "federation_community_blob_epoch WHERE community_key_id = ?1 AND minter_key_id = ?2 AND epoch "
    "= ?3 AND evicted_at IS NULL)";
// The evicted_at IS NULL test keeps the first stamp: a binding evicted earlier is neither given a
// new time nor counted again.
constexpr std::string_view kEvictEpochStamp =
    "UPDATE federation_community_blob_epoch SET evicted_at = ?4 WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3 AND evicted_at IS NULL";
// Has the same WHERE clause as kEpochObjectCount and no ORDER BY, so callers must not rely on the
// order of the hashes.
constexpr std::string_view kEpochLiveBlobs =
    "SELECT at_rest_sha256 FROM federation_community_blob_epoch WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3 AND evicted_at IS NULL";

// A statement of the common (community, minter) or (community, minter, epoch) key, bound.
Statement pair_keyed(Connection& connection, std::string_view sql,
                     std::string_view community_key_id, std::string_view minter_key_id) {
  // The texts passed here must use ?1 for the community and ?2 for the minter; a swap would still
  // prepare and bind, since both are text, and would simply find nothing.
  Statement statement = prepare_with_parameters(connection, sql, 2);
  statement.bind_all(community_key_id, minter_key_id);
  return statement;
}

// Binds the first three parameters and no more. With parameters set to 4 the caller must bind ?4
// itself before stepping, because an unbound parameter is NULL and the comparison with it would
// match no row.
Statement epoch_keyed(Connection& connection, std::string_view sql,
                      std::string_view community_key_id, std::string_view minter_key_id,
                      std::int64_t epoch, int parameters = 3) {
  Statement statement = prepare_with_parameters(connection, sql, parameters);
  statement.bind_all(community_key_id, minter_key_id, epoch);
  return statement;
}

// Reads at most one row, so it suits statements whose key picks out a single row. The column is
// looked up by its result name, which must match the name in the SELECT.
std::optional<std::string> optional_single_text(Statement& statement, std::string_view column) {
  if (!statement.step()) return std::nullopt;
  return RowReader(statement).text(column);
}

std::vector<std::string> text_list(Statement& statement, std::string_view column) {
  std::vector<std::string> out;
  while (statement.step()) out.push_back(RowReader(statement).text(column));
  return out;
}

// Needs a row that selects all three key columns under these names, which both kBlobEpoch and
// kBlobBinding do.
CommunityBlobKey blob_key(const RowReader& reader) {
  return CommunityBlobKey{reader.text("community_key_id"), reader.text("minter_key_id"),
                          reader.int64("epoch")};
}

}  // namespace

// The answer comes from the epoch table alone. A pair that has key rows but no epoch row has no
// current epoch here; the greatest epoch among its keys is not used in its place.
std::optional<std::int64_t> community_dek_current_epoch(Connection& connection,
                                                        std::string_view community_key_id,
                                                        std::string_view minter_key_id) {
  Statement select = pair_keyed(connection, kCurrentEpoch, community_key_id, minter_key_id);
  if (!select.step()) return std::nullopt;
  return RowReader(select).int64("epoch");
}

// Separates two kinds of absence: nullopt means the pair has no epoch row at all, while a returned
// setting whose value was not filled in means the row exists and its column is NULL.
std::optional<RetainPastEpochsSetting> community_dek_retain_past_epochs(
    Connection& connection, std::string_view community_key_id, std::string_view minter_key_id) {
  Statement select = pair_keyed(connection, kRetainSetting, community_key_id, minter_key_id);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  RetainPastEpochsSetting setting;
  // The null test comes first so that a NULL column leaves the member as constructed instead of
  // being read as an integer.
  if (!select.column_is_null(reader.index_of("retain_past_epochs"))) {
    setting.retain_past_epochs = reader.int64("retain_past_epochs");
  }
  return setting;
}

std::vector<std::string> community_dek_communities(Connection& connection) {
  Statement select = prepare_with_parameters(connection, kCommunities, 0);
  return text_list(select, "community_key_id");
}

std::vector<CommunityDekEpoch> community_dek_epochs(Connection& connection,
                                                    std::string_view community_key_id,
                                                    std::string_view minter_key_id) {
  Statement select = pair_keyed(connection, kEpochs, community_key_id, minter_key_id);
  std::vector<CommunityDekEpoch> out;
  // The reader is made anew for each row and the values are copied into the list before the next
  // step, since stepping invalidates the column data of the current row.
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.int64("epoch"), reader.text("key_state")});
  }
  return out;
}

std::optional<std::string> community_dek_key_state(Connection& connection,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::int64_t epoch) {
  Statement select = epoch_keyed(connection, kKeyState, community_key_id, minter_key_id, epoch);
  return optional_single_text(select, "key_state");
}

std::optional<std::string> community_dek_minted_at(Connection& connection,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::int64_t epoch) {
  Statement select = epoch_keyed(connection, kMintedAt, community_key_id, minter_key_id, epoch);
  return optional_single_text(select, "minted_at");
}

std::optional<SelfRetentionWrap> community_dek_get_self_retention(Connection& connection,
                                                                  std::string_view community_key_id,
                                                                  std::string_view minter_key_id,
                                                                  std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kSelfRetention, community_key_id, minter_key_id, epoch);
  // No row gives an empty result, whereas a row with a NULL wrapped_dek gives a SelfRetentionWrap
  // holding an empty optional. Callers can thus tell a key that does not exist from one that has
  // no stored wrap.
  if (!select.step()) return std::nullopt;
  return SelfRetentionWrap{RowReader(select).optional_text("wrapped_dek")};
}

bool community_dek_key_grant_dirty(Connection& connection, std::string_view community_key_id,
                                   std::string_view minter_key_id, std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kKeyGrantDirty, community_key_id, minter_key_id, epoch);
  // The column is read by position because it is a long unnamed expression. An epoch without a key
  // row yields no result row and so counts as not dirty.
  return select.step() && integer_column(select, 0) != 0;
}

std::optional<std::string> community_dek_key_grant_watermark(Connection& connection,
                                                             std::string_view community_key_id,
                                                             std::string_view minter_key_id,
                                                             std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kKeyGrantWatermark, community_key_id, minter_key_id, epoch);
  // An aggregate without GROUP BY returns one row even when nothing matches, so an epoch without
  // grants passes this test and comes back empty through the NULL that optional_text reads below.
  if (!select.step()) return std::nullopt;
  // The aggregate's result column is named by its expression.
  return RowReader(select).optional_text("MAX(created_at)");
}

std::vector<CommunityEpochRef> community_dek_list_key_grant_dirty(Connection& connection,
                                                                  std::string_view minter_key_id) {
  // The minter is the sole parameter, which neither keyed helper fits, so the statement is
  // prepared directly.
  Statement select = prepare_with_parameters(connection, kListKeyGrantDirty, 1);
  select.bind(1, minter_key_id);
  std::vector<CommunityEpochRef> out;
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.text("community_key_id"), reader.int64("epoch")});
  }
  return out;
}

bool community_dek_has_member_grant(Connection& connection, std::string_view community_key_id,
                                    std::string_view minter_key_id, std::int64_t epoch,
                                    std::string_view member_key_id) {
  Statement select =
      epoch_keyed(connection, kHasMemberGrant, community_key_id, minter_key_id, epoch, 4);
  select.bind(4, member_key_id);
  // The existence of a row is the whole answer; the selected constant 1 is never read.
  return select.step();
}

std::optional<WrappedKey> community_dek_member_grant_wrap(Connection& connection,
                                                          std::string_view community_key_id,
                                                          std::string_view minter_key_id,
                                                          std::int64_t epoch,
                                                          std::string_view member_key_id) {
  Statement select =
      epoch_keyed(connection, kMemberGrantWrap, community_key_id, minter_key_id, epoch, 4);
  // Completes the binding that epoch_keyed began; it must come before the first step, as SQLite
  // refuses to bind on a statement that is already running.
  select.bind(4, member_key_id);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return WrappedKey{reader.text("wrap_algorithm"), reader.text("wrapped_dek")};
}

std::vector<std::string> community_dek_member_grant_recipients(Connection& connection,
                                                               std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kMemberGrantRecipients, community_key_id, minter_key_id, epoch);
  return text_list(select, "member_key_id");
}

std::vector<MemberGrant> community_dek_member_grants_for_epoch(Connection& connection,
                                                               std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kMemberGrantsForEpoch, community_key_id, minter_key_id, epoch);
  std::vector<MemberGrant> out;
  while (select.step()) {
    const RowReader reader(select);
    // The inner braces build the WrappedKey part of the grant, so the algorithm and the wrapped
    // key stay paired with the member they were made for.
    out.push_back({reader.text("member_key_id"),
                   {reader.text("wrap_algorithm"), reader.text("wrapped_dek")}});
  }
  return out;
}

std::vector<std::string> community_dek_minters_granting(Connection& connection,
                                                        std::string_view community_key_id,
                                                        std::int64_t epoch,
                                                        std::string_view member_key_id) {
  Statement select = prepare_with_parameters(connection, kMintersGranting, 3);
  // The order follows the numbering in kMintersGranting, with the epoch second and the member
  // third.
  select.bind_all(community_key_id, epoch, member_key_id);
  return text_list(select, "minter_key_id");
}

std::vector<MinterEpochRow> community_dek_member_grant_epochs(
    Connection& connection, std::string_view community_key_id,
    const std::vector<std::string>& member_key_ids) {
  // Only numbered placeholders join the text; the member ids are bound.
  std::string sql(kMemberGrantEpochsHead);
  // Numbering starts at 2 because ?1 is the community. Three members give "?2, ?3, ?4". An empty
  // list gives "IN ()", which SQLite accepts and which matches nothing, so the result is empty
  // without a special case.
  for (std::size_t i = 0; i < member_key_ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "?" + std::to_string(i + 2);
  }
  sql += kMemberGrantEpochsTail;
  Statement select =
      prepare_with_parameters(connection, sql, static_cast<int>(member_key_ids.size()) + 1);
  // The expected count above is the members plus the community, 4 for three members. A list longer
  // than SQLite's limit on parameter numbers fails when the statement is prepared, before any
  // binding.
  select.bind(1, community_key_id);
  for (std::size_t i = 0; i < member_key_ids.size(); ++i) {
    // The same i + 2 as in the text built above; the two must move together. A member id listed
    // twice takes two parameters but adds no rows, since IN tests membership.
    select.bind(static_cast<int>(i + 2), member_key_ids[i]);
  }
  std::vector<MinterEpochRow> out;
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.text("minter_key_id"), reader.int64("epoch")});
  }
  return out;
}

std::optional<CommunityBlobKey> community_dek_blob_epoch(Connection& connection,
                                                         const BlobHash& at_rest_sha256) {
  Statement select = prepare_with_parameters(connection, kBlobEpoch, 1);
  select.bind_blob(1, at_rest_sha256);
  if (!select.step()) return std::nullopt;
  return blob_key(RowReader(select));
}

std::optional<CommunityBlobBindingRow> community_dek_blob_binding(Connection& connection,
                                                                  const BlobHash& at_rest_sha256) {
  Statement select = prepare_with_parameters(connection, kBlobBinding, 1);
  select.bind_blob(1, at_rest_sha256);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  // An evicted binding is returned as well, with its stamp; an empty evicted_at is what marks the
  // blob as live.
  return CommunityBlobBindingRow{blob_key(reader), reader.optional_text("evicted_at")};
}

std::int64_t community_dek_epoch_object_count(Connection& connection,
                                              std::string_view community_key_id,
                                              std::string_view minter_key_id, std::int64_t epoch) {
  Statement select =
      epoch_keyed(connection, kEpochObjectCount, community_key_id, minter_key_id, epoch);
  // COUNT returns a row even for an unknown epoch, so zero normally comes from the query itself
  // and the fallback covers a step that yields no row.
  return select.step() ? integer_column(select, 0) : 0;
}

std::vector<BlobBytes> community_dek_retain_past_epochs_blobs(Connection& connection,
                                                              std::string_view community_key_id,
                                                              std::string_view minter_key_id,
                                                              std::int64_t epoch) {
  // Lists the at_rest_sha256 of the live bindings, the same set that
  // community_dek_evict_epoch_rows would act on for this key at that moment. The bytes are
  // returned as stored, with no check of their length, unlike hash_column.
  Statement select =
      epoch_keyed(connection, kEpochLiveBlobs, community_key_id, minter_key_id, epoch);
  std::vector<BlobBytes> out;
  while (select.step()) out.push_back(blob_column(select, 0));
  return out;
}

// Removes the grants and blob rows of an epoch's live bindings, then stamps those bindings, and
// returns how many were stamped. With three live bindings and two evicted earlier it returns 3; a
// repeat call finds none live and returns 0. The number counts bindings, so one whose blob row was
// already gone is included.
std::int64_t community_dek_evict_epoch_rows(Connection& writer, std::string_view community_key_id,
                                           std::string_view minter_key_id, std::int64_t epoch,
                                           std::string_view evicted_at) {
  // An immediate transaction takes the write lock at the start, so no other connection can add or
  // evict a binding between the three statements, and they all select the same live set.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  for (const std::string_view sql : {kEvictEpochGrants, kEvictEpochBlobs}) {
    Statement remove = epoch_keyed(writer, sql, community_key_id, minter_key_id, epoch);
    remove.run();
  }
  Statement stamp = prepare_with_parameters(writer, kEvictEpochStamp, 4);
  // Bound one by one because the stamp is ?4 although it appears first in the UPDATE; the order
  // follows the numbers, not the positions in the text.
  stamp.bind(1, community_key_id).bind(2, minter_key_id).bind(3, epoch).bind(4, evicted_at);
  stamp.run();
  // Must be read right after the stamp and before another write on this connection, since SQLite's
  // change count describes the latest completed INSERT, UPDATE or DELETE.
  const std::int64_t stamped = writer.changes();
  // If a statement above throws, this line is not reached, so the deletions are not committed
  // without their stamps.
  transaction.commit();
  return stamped;
}

}  // namespace fenra::store::sqlite
