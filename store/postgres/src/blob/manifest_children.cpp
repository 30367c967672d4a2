// record_manifest_child on PostgreSQL: the relation of an adopted child manifest to its paged
// root, with the checks, outcomes and texts of the SQLite store, in one transaction on one
// pooled client. The insert-if-absent and the re-read share the transaction, so two adopters
// racing for one index both read the child that won it; the root and the child are held against
// a concurrent delete until the relation commits. Whether a page belongs to a root, and
// the listing of a root's children, are one read each on a pooled client, outside a transaction.

#include <cstdint>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/manifest_children.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;

namespace {

using Outcome = federation::ManifestChildOutcome;

constexpr std::string_view kContext = "record_manifest_child";
constexpr std::string_view kRelate =
    "INSERT INTO fenralens.federation_manifest_children (root_sha256, child_index, child_sha256) "
    "VALUES ($1, $2, $3) ON CONFLICT (root_sha256, child_index) DO NOTHING";
constexpr std::string_view kChildOf =
    "SELECT EXISTS (SELECT 1 FROM fenralens.federation_manifest_children WHERE root_sha256 = $1 "
    "AND child_sha256 = $2) AS c";
constexpr std::string_view kChildren =
    "SELECT child_index, child_sha256 FROM fenralens.federation_manifest_children WHERE "
    "root_sha256 = $1 ORDER BY child_index ASC";
constexpr std::string_view kRecorded =
    "SELECT child_sha256 FROM fenralens.federation_manifest_children WHERE root_sha256 = $1 AND "
    "child_index = $2";

}  // namespace

federation::ManifestChildOutcome PostgresBlobStorage::record_manifest_child(
    const federation::BlobHash& root_sha256, std::uint64_t child_index,
    const federation::BlobHash& child_sha256) const {
  const std::int64_t index = store::blob::manifest_child_index(child_index);
  PgPool::Client client = take_client(*backend_);
  Transaction tx(*client, "begin tx");
  // Both rows are held against a delete until the relation commits (hold_blob_row).
  if (!blob::hold_blob_row(*client, kContext, root_sha256))
    return {Outcome::Kind::kRootNotHeld, {}};
  if (!blob::hold_blob_row(*client, kContext, child_sha256)) {
    return {Outcome::Kind::kChildNotHeld, {}};
  }
  run(*client, kContext, kRelate, {digest(root_sha256), index, digest(child_sha256)});
  const PgResult recorded = run(*client, kContext, kRecorded, {digest(root_sha256), index});
  const std::vector<std::uint8_t> stored =
      blob::at_most_one(recorded, kContext) ? column(recorded, "child_sha256", &PgResult::bytes)
                                            : std::vector<std::uint8_t>{};
  const Outcome outcome = store::blob::recorded_child_outcome(stored, child_sha256);
  if (outcome.kind == Outcome::Kind::kRecorded) tx.commit(kContext);
  return outcome;
}

bool PostgresBlobStorage::is_manifest_child(const federation::BlobHash& root_sha256,
                                            const federation::BlobHash& child_sha256) const {
  PgPool::Client client = take_client(*backend_);
  return column(run(*client, "is_manifest_child", kChildOf,
                    {digest(root_sha256), digest(child_sha256)}),
                "c", &PgResult::boolean);
}

std::vector<federation::ManifestChildRow> PostgresBlobStorage::manifest_children(
    const federation::BlobHash& root_sha256) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult rows = run(*client, "manifest_children", kChildren, {digest(root_sha256)});
  std::vector<federation::ManifestChildRow> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) {
    // Both columns are read before either is checked: the index is refused first.
    const std::int64_t index = column(rows, i, "child_index", &PgResult::int64);
    const std::vector<std::uint8_t> sha = column(rows, i, "child_sha256", &PgResult::bytes);
    out.push_back(store::blob::manifest_child_row(index, sha));
  }
  return out;
}

}  // namespace fenra::store::postgres
