// Community DEK minting and sealing on PostgreSQL: the self-retention insert of a newly minted
// epoch (first insert wins), the emission test of one epoch, and the binding of a freshly
// sealed blob to its epoch.
//
// The binding runs in one transaction that first takes the community's advisory lock and then
// locks the epoch's key row FOR SHARE, so a key-state transition (which locks that row FOR
// UPDATE) cannot change the row between the check and the insert; the conditions (the DEK
// enabled, the epoch its counter's current one) are part of the one INSERT.

#include <string>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/dek_values.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using store::blob::bound_epoch;

namespace {

constexpr std::string_view kPutSelfRetention =
    "INSERT INTO fenralens.federation_community_dek (community_key_id, minter_key_id, epoch, "
    "wrap_algorithm, wrapped_dek, minted_at) VALUES ($1, $2, $3, 'aes256_gcm_content_master', "
    "$4, $5::timestamptz) ON CONFLICT (community_key_id, minter_key_id, epoch) DO NOTHING";
constexpr std::string_view kKeyGrantDirty =
    "SELECT EXISTS (SELECT 1 FROM fenralens.federation_community_dek d WHERE "
    "d.community_key_id = $1 AND d.minter_key_id = $2 AND d.epoch = $3 AND EXISTS (SELECT 1 "
    "FROM fenralens.federation_community_dek_member_grants g WHERE g.community_key_id = $1 AND "
    "g.minter_key_id = $2 AND g.epoch = $3) AND (d.key_grant_emitted_at IS NULL OR "
    "d.key_grant_emitted_at < (SELECT MAX(g.created_at) FROM "
    "fenralens.federation_community_dek_member_grants g WHERE g.community_key_id = $1 AND "
    "g.minter_key_id = $2 AND g.epoch = $3))) AS dirty";
constexpr std::string_view kShareKey =
    "SELECT 1 AS one FROM fenralens.federation_community_dek WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3 FOR SHARE";
constexpr std::string_view kBindBlobEpoch =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT $1::bytea, $2::text, $3::text, $4::bigint WHERE EXISTS ("
    "SELECT 1 FROM fenralens.federation_community_dek WHERE community_key_id = $2 AND "
    "minter_key_id = $3 AND epoch = $4 AND key_state = 'enabled') AND $4 = COALESCE(("
    "SELECT epoch FROM fenralens.federation_community_dek_epoch WHERE community_key_id = $2 AND "
    "minter_key_id = $3), 0) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kBindingExists =
    "SELECT EXISTS (SELECT 1 FROM fenralens.federation_community_blob_epoch WHERE "
    "at_rest_sha256 = $1) AS e";

}  // namespace

void PostgresBlobStorage::community_dek_put_self_retention(std::string_view community_key_id,
                                                           std::string_view minter_key_id,
                                                           std::uint64_t epoch,
                                                           std::string_view wrapped_dek,
                                                           const base::Instant& minted_at) const {
  constexpr std::string_view kOp = "community_dek_put_self_retention";
  PgPool::Client client = take_client(*backend_);
  run(*client, kOp, kPutSelfRetention,
      {community_key_id, minter_key_id, bound_epoch(epoch), wrapped_dek, minted_at});
}

bool PostgresBlobStorage::community_dek_key_grant_dirty(std::string_view community_key_id,
                                                        std::string_view minter_key_id,
                                                        std::uint64_t epoch) const {
  constexpr std::string_view kOp = "community_dek_key_grant_dirty";
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run(*client, kOp, kKeyGrantDirty, {community_key_id, minter_key_id, bound_epoch(epoch)});
  return column(result, 0, "dirty", &PgResult::boolean);
}

bool PostgresBlobStorage::community_dek_bind_blob_epoch(const federation::BlobHash& at_rest_sha256,
                                                        std::string_view community_key_id,
                                                        std::string_view minter_key_id,
                                                        std::uint64_t epoch) const {
  const std::int64_t bound = bound_epoch(epoch);
  PgPool::Client client = take_client(*backend_);
  Transaction tx(*client, "bind tx");
  blob::lock_community_dek(*client, community_key_id);
  run(*client, "bind_blob_epoch", kShareKey, {community_key_id, minter_key_id, bound});
  const PgResult inserted = run(*client, "bind_blob_epoch", kBindBlobEpoch,
                                {digest(at_rest_sha256), community_key_id, minter_key_id, bound});
  bool bound_now = inserted.affected() > 0;
  if (!bound_now) {
    const PgResult exists =
        run(*client, "bind_blob_epoch check", kBindingExists, {digest(at_rest_sha256)});
    bound_now = column(exists, 0, "e", &PgResult::boolean);
  }
  // A refusal rolls back (the transaction's destructor); nothing was written.
  if (bound_now) tx.commit("bind commit");
  return bound_now;
}

}  // namespace fenra::store::postgres
