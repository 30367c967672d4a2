// The store half of a community epoch's retention eviction: the policy read, the live objects
// of one epoch and the transaction that deletes their bytes and grants and stamps their
// bindings. The retraction of this node's announcements comes between the select and the
// transaction and belongs to the caller; the transaction selects the live bindings again, so
// an object bound after the select is evicted with the rest rather than left half-removed.

#include <string>

#include "blob/dek_values.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "sql/community_keys.hpp"

namespace fenra::store::sqlite {

std::optional<std::uint64_t> SqliteBlobStorage::community_dek_retain_past_epochs(
    std::string_view community_key_id, std::string_view minter_key_id) const {
  const std::optional<RetainPastEpochsSetting> setting =
      read_operation("community_dek_retain_past_epochs", [&](Connection& connection) {
        return sqlite::community_dek_retain_past_epochs(connection, community_key_id,
                                                        minter_key_id);
      });
  if (!setting || !setting->retain_past_epochs || *setting->retain_past_epochs < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*setting->retain_past_epochs);
}

std::vector<federation::BlobHash> SqliteBlobStorage::community_dek_live_epoch_objects(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  const std::vector<BlobBytes> rows = read_operation("evict epoch select", [&](Connection& c) {
    return sqlite::community_dek_retain_past_epochs_blobs(c, community_key_id, minter_key_id,
                                                          bound_epoch(epoch));
  });
  std::vector<federation::BlobHash> out;
  out.reserve(rows.size());
  for (const BlobBytes& row : rows) {
    federation::BlobHash digest{};
    if (row.size() != digest.size()) {
      throw federation::BlobError::backend("evict epoch select: at_rest_sha256 of " +
                                           std::to_string(row.size()) + " bytes");
    }
    std::copy(row.begin(), row.end(), digest.begin());
    out.push_back(digest);
  }
  return out;
}

std::uint64_t SqliteBlobStorage::community_dek_evict_epoch_objects(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
    const base::Instant& now) const {
  const std::string stamp = base::format_rfc3339_offset(now);
  const std::int64_t stamped = write_operation("evict epoch delete", [&](Connection& writer) {
    return sqlite::community_dek_evict_epoch_rows(writer, community_key_id, minter_key_id,
                                                  bound_epoch(epoch), stamp);
  });
  return static_cast<std::uint64_t>(stamped);
}

}  // namespace fenra::store::sqlite
