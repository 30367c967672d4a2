// promote_adopted_manifest on PostgreSQL: the outcomes of the SQLite store in one transaction on
// one pooled client. The stream's seal lock is taken exclusively, as the stream seal takes it,
// so no append lands between the chunk count and the sealed_at stamp; the head is read FOR
// UPDATE so two promotions of one manifest are ordered and the second reads kAlreadyDag.

#include <string>

#include "blob/statements.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;

namespace {

// Each statement's failure is labelled with its step.
constexpr std::string_view kRowStep = "promote_adopted_manifest_to_dag row";
constexpr std::string_view kCountStep = "promote_adopted_manifest_to_dag count";
constexpr std::string_view kUpdateStep = "promote_adopted_manifest_to_dag update";
constexpr std::string_view kSealStep = "promote_adopted_manifest_to_dag seal";
constexpr std::string_view kCommitStep = "promote_adopted_manifest_to_dag commit";
constexpr std::string_view kHead =
    "SELECT storage_kind, crypto_tier FROM fenralens.federation_blobs WHERE sha256 = $1 FOR "
    "UPDATE";
constexpr std::string_view kCount =
    "SELECT COUNT(*) AS n FROM fenralens.federation_stream_chunks WHERE stream_id = $1";
constexpr std::string_view kMarkDag =
    "UPDATE fenralens.federation_blobs SET storage_kind = 'chunk_dag' WHERE sha256 = $1";
constexpr std::string_view kStamp =
    "UPDATE fenralens.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1";

}  // namespace

federation::ManifestPromotion PostgresBlobStorage::promote_adopted_manifest(
    const federation::BlobHash& sha256, std::string_view stream_id,
    std::uint64_t expected_chunk_count) const {
  using Kind = federation::ManifestPromotion::Kind;
  PgPool::Client client = take_client(*backend_);
  // Every early return leaves the transaction to roll back: nothing has been written.
  Transaction tx(*client, "begin tx");
  blob::lock_stream_seal(*client, stream_id, /*exclusive=*/true);
  const PgResult head = run(*client, kRowStep, kHead, {digest(sha256)});
  if (!blob::at_most_one(head, kRowStep)) return {Kind::kAbsent, 0, {}};
  std::string storage_kind = column(head, "storage_kind", &PgResult::text);
  const std::string tier = column(head, "crypto_tier", &PgResult::text);
  if (storage_kind == "chunk_dag") return {Kind::kAlreadyDag, 0, {}};
  if (storage_kind != "inline") return {Kind::kOtherKind, 0, std::move(storage_kind)};
  if (tier == "plaintext") return {Kind::kPlaintextTier, 0, {}};
  const std::int64_t count =
      column(run(*client, kCountStep, kCount, {std::string(stream_id)}), "n", &PgResult::int64);
  if (count < 0 || static_cast<std::uint64_t>(count) != expected_chunk_count) {
    return {Kind::kCountMismatch, count, {}};
  }
  run(*client, kUpdateStep, kMarkDag, {digest(sha256)});
  run(*client, kSealStep, kStamp, {std::string(stream_id)});
  tx.commit(kCommitStep);
  return {Kind::kPromoted, 0, {}};
}

}  // namespace fenra::store::postgres
