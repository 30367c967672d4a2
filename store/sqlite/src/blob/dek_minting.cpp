// Community DEK minting and sealing on SQLite: the self-retention insert of a newly minted
// epoch (first insert wins), the emission test of one epoch, and the binding of a freshly
// sealed blob to its epoch. The binding's conditions (the epoch's DEK enabled, the epoch its
// counter's current one) are part of its one INSERT, and the insert and the existence check
// run back to back in one hold of the writer, which also serializes every epoch change.

#include <string>

#include "blob/dek_values.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kPutSelfRetention =
    "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
    "wrap_algorithm, wrapped_dek, minted_at) VALUES (?1, ?2, ?3, 'aes256_gcm_content_master', "
    "?4, ?5) ON CONFLICT (community_key_id, minter_key_id, epoch) DO NOTHING";
// The grant rows' created_at and the watermark are both SQLite instants, compared as text.
constexpr std::string_view kKeyGrantDirty =
    "SELECT EXISTS (SELECT 1 FROM federation_community_dek d WHERE d.community_key_id = ?1 AND "
    "d.minter_key_id = ?2 AND d.epoch = ?3 AND EXISTS (SELECT 1 FROM "
    "federation_community_dek_member_grants g WHERE g.community_key_id = ?1 AND g.minter_key_id "
    "= ?2 AND g.epoch = ?3) AND (d.key_grant_emitted_at IS NULL OR d.key_grant_emitted_at < "
    "(SELECT MAX(g.created_at) FROM federation_community_dek_member_grants g WHERE "
    "g.community_key_id = ?1 AND g.minter_key_id = ?2 AND g.epoch = ?3)))";
constexpr std::string_view kBindBlobEpoch =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM "
    "federation_community_dek WHERE community_key_id = ?2 AND minter_key_id = ?3 AND epoch = ?4 "
    "AND key_state = 'enabled') AND ?4 = COALESCE((SELECT epoch FROM "
    "federation_community_dek_epoch WHERE community_key_id = ?2 AND minter_key_id = ?3), 0) ON "
    "CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kBindingExists =
    "SELECT EXISTS (SELECT 1 FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1)";

// RFC 3339 in UTC with the offset written "+00:00" and as many fraction digits as needed.
std::string minted_at_text(const base::Instant& instant) {
  std::string text = base::format_rfc3339(instant);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

void SqliteBlobStorage::community_dek_put_self_retention(std::string_view community_key_id,
                                                         std::string_view minter_key_id,
                                                         std::uint64_t epoch,
                                                         std::string_view wrapped_dek,
                                                         const base::Instant& minted_at) const {
  const std::string minted = minted_at_text(minted_at);
  write_operation("community_dek_put_self_retention", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kPutSelfRetention, 5);
    insert.bind(1, community_key_id).bind(2, minter_key_id).bind(3, bound_epoch(epoch));
    insert.bind(4, wrapped_dek).bind(5, minted);
    insert.run();
  });
}

bool SqliteBlobStorage::community_dek_key_grant_dirty(std::string_view community_key_id,
                                                      std::string_view minter_key_id,
                                                      std::uint64_t epoch) const {
  return read_operation("community_dek_key_grant_dirty", [&](Connection& connection) {
    Statement select = prepare_with_parameters(connection, kKeyGrantDirty, 3);
    select.bind(1, community_key_id).bind(2, minter_key_id).bind(3, bound_epoch(epoch));
    select.step();
    return select.column_int64(0) != 0;
  });
}

bool SqliteBlobStorage::community_dek_bind_blob_epoch(const federation::BlobHash& at_rest_sha256,
                                                      std::string_view community_key_id,
                                                      std::string_view minter_key_id,
                                                      std::uint64_t epoch) const {
  return write_operation("community_dek_bind_blob_epoch", [&](Connection& writer) {
    bool inserted = false;
    {
      Statement insert = prepare_with_parameters(writer, kBindBlobEpoch, 4);
      insert.bind_blob(1, at_rest_sha256).bind(2, community_key_id).bind(3, minter_key_id);
      insert.bind(4, bound_epoch(epoch));
      insert.run();
      inserted = writer.changes() > 0;
    }
    Statement exists = prepare_with_parameters(writer, kBindingExists, 1);
    exists.bind_blob(1, at_rest_sha256);
    exists.step();
    const bool bound = exists.column_int64(0) != 0;
    return inserted || bound;
  });
}

}  // namespace fenra::store::sqlite
