// Community DEK blob bindings: which (community, minter, epoch) sealed a stored blob, whether
// the retention sweep has evicted it, how many live blobs an epoch still seals, which minters
// granted a member an epoch, and who sealed a blob. Pure reads on a reader (the writer when the
// store has none).

#include <utility>

#include "fenra/base/instant.hpp"
#include "blob/dek_values.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "sql/community_keys.hpp"
#include "sql/key_grants.hpp"

namespace fenra::store::sqlite {

using federation::blob::quoted_debug;

namespace {

federation::BlobEpochBinding binding_of(CommunityBlobKey key) {
  return federation::BlobEpochBinding{std::move(key.community_key_id), std::move(key.minter_key_id),
                                   stored_epoch(key.epoch)};
}

}  // namespace

std::optional<federation::BlobEpochBinding> SqliteBlobStorage::community_dek_blob_epoch(
    const BlobHash& at_rest_sha256) const {
  std::optional<CommunityBlobKey> key =
      read_operation(ReadKind::kRows, "community_dek_blob_epoch", [&](Connection& connection) {
        return sqlite::community_dek_blob_epoch(connection, at_rest_sha256);
      });
  if (!key) return std::nullopt;
  return binding_of(std::move(*key));
}

std::optional<federation::CommunityBlobBinding> SqliteBlobStorage::community_dek_blob_binding(
    const BlobHash& at_rest_sha256) const {
  std::optional<CommunityBlobBindingRow> row =
      read_operation("community_dek_blob_binding", [&](Connection& connection) {
        return sqlite::community_dek_blob_binding(connection, at_rest_sha256);
      });
  if (!row) return std::nullopt;
  federation::CommunityBlobBinding binding{binding_of(std::move(row->key)), std::nullopt};
  if (row->evicted_at) {
    // The sweep stamps RFC 3339 with an offset; SQLite's own offset-less text is refused, so a
    // stamp written by anything else is noticed rather than misread.
    try {
      binding.evicted_at = base::format_rfc3339(base::parse_rfc3339_strict(*row->evicted_at));
    } catch (const base::InstantParseError& error) {
      throw federation::BlobError::backend("community_dek_blob_binding: evicted_at " +
                               quoted_debug(*row->evicted_at) +
                               " is not RFC 3339: " + error.what());
    }
  }
  return binding;
}

std::uint64_t SqliteBlobStorage::community_dek_epoch_object_count(std::string_view community_key_id,
                                                                  std::string_view minter_key_id,
                                                                  std::uint64_t epoch) const {
  const std::int64_t count =
      read_operation("community_dek_epoch_object_count", [&](Connection& connection) {
        return sqlite::community_dek_epoch_object_count(connection, community_key_id, minter_key_id,
                                                        bound_epoch(epoch));
      });
  return stored_epoch(count);
}

std::vector<std::string> SqliteBlobStorage::community_dek_minters_granting(
    std::string_view community_key_id, std::uint64_t epoch, std::string_view member_key_id) const {
  // The epoch's 64 bits bound as a signed integer: one past the signed range reads as the
  // negative number no grant row holds, so it names no minter.
  return read_operation("community_dek_minters_granting", [&](Connection& connection) {
    return sqlite::community_dek_minters_granting(
        connection, community_key_id, static_cast<std::int64_t>(epoch), member_key_id);
  });
}

std::optional<std::string> SqliteBlobStorage::minter_of_blob(const BlobHash& at_rest_sha256) const {
  // A community-tier blob names its minter in its binding, evicted or not.
  if (std::optional<federation::BlobEpochBinding> binding = community_dek_blob_epoch(at_rest_sha256)) {
    return std::move(binding->minter_key_id);
  }
  // A self or family blob: the attester of the earliest content-axis key-grant set naming it.
  return read_operation("minter_of_blob", [&](Connection& connection) {
    return sqlite::minter_of_blob(connection, at_rest_sha256);
  });
}

}  // namespace fenra::store::sqlite
