// promote_adopted_manifest on SQLite: the one write transaction of sql::promote_adopted_manifest_
// to_dag on the writer, under its mutex, so no chunk append lands between the count and the
// sealed_at stamp.

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

federation::ManifestPromotion SqliteBlobStorage::promote_adopted_manifest(
    const federation::BlobHash& sha256, std::string_view stream_id,
    std::uint64_t expected_chunk_count) const {
  const base::Instant now = base::Instant::now();
  const PromotionOutcome outcome =
      write_operation("promote_adopted_manifest_to_dag tx", [&](Connection& writer) {
        return sqlite::promote_adopted_manifest_to_dag(writer, sha256, stream_id,
                                                       expected_chunk_count, now);
      });
  using From = PromotionOutcome::Kind;
  using To = federation::ManifestPromotion::Kind;
  To kind = To::kAbsent;
  switch (outcome.kind) {
    case From::kPromoted: kind = To::kPromoted; break;
    case From::kAlreadyDag: kind = To::kAlreadyDag; break;
    case From::kAbsent: kind = To::kAbsent; break;
    case From::kPlaintextTier: kind = To::kPlaintextTier; break;
    case From::kCountMismatch: kind = To::kCountMismatch; break;
    case From::kOtherKind: kind = To::kOtherKind; break;
  }
  return {kind, outcome.chunk_count, outcome.storage_kind};
}

}  // namespace fenra::store::sqlite
