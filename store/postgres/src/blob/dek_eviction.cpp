// The store half of a community epoch's retention eviction on PostgreSQL: the policy read, the
// live objects of one epoch and the transaction that deletes their bytes and grants and stamps
// their bindings. The transaction holds the community's advisory lock, as every key-state move
// and binding does, and selects the live bindings again inside it, so an object bound after
// the caller's select is evicted with the rest rather than left half-removed.

#include <algorithm>
#include <string>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/dek_values.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

namespace {

using blob::column;
using blob::run;
using blob::take_client;
using blob::Transaction;
using store::blob::bound_epoch;

// Both key columns are in the filter because the policy belongs to one minter's epochs within a
// community, not to the community as a whole.
constexpr std::string_view kRetainPastEpochs =
    "SELECT retain_past_epochs FROM fenralens.federation_community_dek_epoch WHERE "
    "community_key_id = $1 AND minter_key_id = $2";
// A binding counts as live while evicted_at is NULL. The three eviction statements below repeat
// this filter and must keep agreeing on it, or bytes, grants and stamps would cover different
// objects.
constexpr std::string_view kLiveObjects =
    "SELECT at_rest_sha256 FROM fenralens.federation_community_blob_epoch WHERE community_key_id "
    "= $1 AND minter_key_id = $2 AND epoch = $3 AND evicted_at IS NULL";
// The subselect finds its targets through bindings that are still unstamped, so this and the blob
// delete must run before kStampBindings; once the stamps are set, both would match nothing.
constexpr std::string_view kEvictGrants =
    "DELETE FROM fenralens.federation_blob_key_grants WHERE at_rest_sha256 IN ( SELECT "
    "at_rest_sha256 FROM fenralens.federation_community_blob_epoch WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3 AND evicted_at IS NULL)";
constexpr std::string_view kEvictBlobs =
    "DELETE FROM fenralens.federation_blobs WHERE sha256 IN ( SELECT at_rest_sha256 FROM "
    "fenralens.federation_community_blob_epoch WHERE community_key_id = $1 AND minter_key_id = $2 "
    "AND epoch = $3 AND evicted_at IS NULL)";
// Skipping rows already stamped keeps the time of their first eviction and makes a repeated call
// report 0.
constexpr std::string_view kStampBindings =
    "UPDATE fenralens.federation_community_blob_epoch SET evicted_at = $4 WHERE community_key_id "
    "= $1 AND minter_key_id = $2 AND epoch = $3 AND evicted_at IS NULL";

}  // namespace

std::optional<std::uint64_t> PostgresBlobStorage::community_dek_retain_past_epochs(
    std::string_view community_key_id, std::string_view minter_key_id) const {
  constexpr std::string_view kOp = "community_dek_retain_past_epochs";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result = run(*client, kOp, kRetainPastEpochs, {community_key_id, minter_key_id});
  if (!blob::at_most_one(result, kOp)) return std::nullopt;
  const std::optional<std::int32_t> policy =
      column(result, "retain_past_epochs", &PgResult::opt_int32);
  // NULL and negative values both read as no policy, while 0 is a real policy and is returned as
  // 0. Without the sign test, -1 would become 2^64 - 1 in the cast below.
  if (!policy || *policy < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*policy);
}

std::vector<federation::BlobHash> PostgresBlobStorage::community_dek_live_epoch_objects(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  constexpr std::string_view kOp = "evict epoch select";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  const PgResult result =
      run(*client, kOp, kLiveObjects, {community_key_id, minter_key_id, bound_epoch(epoch)});
  std::vector<federation::BlobHash> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    const std::vector<std::uint8_t> bytes = column(result, row, "at_rest_sha256", &PgResult::bytes);
    federation::BlobHash digest{};
    // The length is checked before the copy because a longer value would be written past the end
    // of the fixed-size digest. One bad row fails the whole listing.
    if (bytes.size() != digest.size()) {
      throw federation::BlobError::backend("evict epoch select: at_rest_sha256 of " +
                                           std::to_string(bytes.size()) + " bytes");
    }
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    out.push_back(digest);
  }
  return out;
}

std::uint64_t PostgresBlobStorage::community_dek_evict_epoch_objects(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
    const base::Instant& now) const {
  const std::int64_t bound = bound_epoch(epoch);
  PgPool::Client client = take_client(*backend_);
  Transaction tx(*client, "evict epoch tx");
  // Under PostgreSQL's default isolation each statement sees its own snapshot. Holding the lock
  // from here keeps community_dek_bind_blob_epoch, which takes it too, from adding a binding
  // between the blob delete and the stamp, which would mark an object evicted with its bytes still
  // stored.
  blob::lock_community_dek(*client, community_key_id);
  run(*client, "evict epoch grants", kEvictGrants, {community_key_id, minter_key_id, bound});
  run(*client, "evict epoch blobs", kEvictBlobs, {community_key_id, minter_key_id, bound});
  const PgResult stamped = run(*client, "evict epoch binding", kStampBindings,
                               {community_key_id, minter_key_id, bound, now});
  tx.commit("evict epoch commit");
  // The count is of bindings stamped, not of blobs deleted: a binding whose blob row was already
  // gone still counts.
  return static_cast<std::uint64_t>(stamped.affected());
}

}  // namespace fenra::store::postgres
