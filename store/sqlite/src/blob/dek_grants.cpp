// Community DEK member grants (the v2 wraps of an epoch's DEK to member occurrences) and the
// self-retention wraps of this node's own mints. A grant row, once stored, keeps its first wrap:
// a second wrap for the same (community, minter, epoch, member) is ignored.

#include <utility>

#include "blob/dek_values.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/community_keys.hpp"

namespace fenra::store::sqlite {

namespace {

// Stores and reads the wraps of a community epoch's DEK, one per member, and reads back the wrap
// this node keeps for an epoch it minted. Each method runs its SQL inside a read or write
// operation and hands the result back as federation types; nothing here opens a wrap, which is
// left to unwrap_epoch_dek. Community, minter and epoch name a DEK together. The conflict target
// below is that key plus the member, so repeating a grant changes nothing and raises no error.
constexpr std::string_view kPutMemberGrant =
    "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, epoch, "
    "member_key_id, wrap_algorithm, wrapped_dek) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT "
    "(community_key_id, minter_key_id, epoch, member_key_id) DO NOTHING";

}  // namespace

bool SqliteBlobStorage::community_dek_has_member_grant(std::string_view community_key_id,
                                                       std::string_view minter_key_id,
                                                       std::int64_t epoch,
                                                       std::string_view member_key_id) const {
  return read_operation(ReadKind::kRows, "community_dek_has_member_grant",
                        [&](Connection& connection) {
                          // The sqlite:: qualifier is needed: inside the class the bare name finds
                          // this member function, not the free function that runs the query.
                          return sqlite::community_dek_has_member_grant(
                              connection, community_key_id, minter_key_id, epoch, member_key_id);
                        });
}

// True only when this call added the row. False means the member already had a grant, whose wrap
// may differ from the one passed in.
bool SqliteBlobStorage::community_dek_put_member_grant(std::string_view community_key_id,
                                                       std::string_view minter_key_id,
                                                       std::int64_t epoch,
                                                       std::string_view member_key_id,
                                                       std::string_view wrap_algorithm,
                                                       std::string_view wrapped_dek) const {
  return write_operation("community_dek_put_member_grant", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kPutMemberGrant, 6);
    insert.bind(1, community_key_id)
        .bind(2, minter_key_id)
        .bind(3, epoch)
        .bind(4, member_key_id)
        .bind(5, wrap_algorithm)
        .bind(6, wrapped_dek);
    insert.run();
    // An insert skipped by DO NOTHING counts as zero changes. The count belongs to the last write
    // on this connection, so it is read before anything else runs there.
    return writer.changes() > 0;
  });
}

std::vector<std::string> SqliteBlobStorage::community_dek_member_grant_recipients(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const {
  return read_operation("community_dek_member_grant_recipients", [&](Connection& connection) {
    return sqlite::community_dek_member_grant_recipients(connection, community_key_id,
                                                         minter_key_id, epoch);
  });
}

// Minter and epoch are returned as a pair because epoch numbers belong to a minter: epoch 3 of one
// minter and epoch 3 of another are different DEKs.
std::vector<federation::MinterEpoch> SqliteBlobStorage::community_dek_member_grant_epochs(
    std::string_view community_key_id, const std::vector<std::string>& member_key_ids) const {
  // The rows are taken out of the operation first, so the conversion below works on plain values
  // and needs no connection.
  const std::vector<sqlite::MinterEpochRow> rows =
      read_operation("community_dek_member_grant_epochs", [&](Connection& connection) {
        return sqlite::community_dek_member_grant_epochs(connection, community_key_id,
                                                         member_key_ids);
      });
  std::vector<federation::MinterEpoch> epochs;
  epochs.reserve(rows.size());
  for (const sqlite::MinterEpochRow& row : rows) {
    epochs.push_back(federation::MinterEpoch{row.minter_key_id, row.epoch});
  }
  return epochs;
}

// The wrap comes back still sealed. None does not say why it is missing; unwrap_epoch_dek tells
// the cases apart by asking for the key state next.
std::optional<std::string> SqliteBlobStorage::community_dek_get_self_retention(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const {
  std::optional<SelfRetentionWrap> row = read_operation(
      ReadKind::kRows, "community_dek_get_self_retention", [&](Connection& connection) {
        return sqlite::community_dek_get_self_retention(connection, community_key_id, minter_key_id,
                                                        epoch);
      });
  // A destroyed epoch keeps its row without a wrap: absent, like an epoch never minted here.
  if (!row) return std::nullopt;
  return std::move(row->wrapped_dek);
}

// None means this member has no grant for the epoch. The algorithm name travels with the wrap, as
// both were stored by the same insert.
std::optional<federation::WrappedDek> SqliteBlobStorage::community_dek_member_grant_wrap(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch,
    std::string_view member_key_id) const {
  std::optional<WrappedKey> row = read_operation(
      ReadKind::kRows, "community_dek_member_grant_wrap", [&](Connection& connection) {
        return sqlite::community_dek_member_grant_wrap(connection, community_key_id, minter_key_id,
                                                       epoch, member_key_id);
      });
  if (!row) return std::nullopt;
  // The row is this call's own copy, so its strings can be moved out.
  return federation::WrappedDek{std::move(row->wrap_algorithm), std::move(row->wrapped_dek)};
}

}  // namespace fenra::store::sqlite
