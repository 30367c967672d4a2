// record_manifest_child on SQLite: the relation of an adopted child manifest to its paged root,
// in one "BEGIN IMMEDIATE" transaction on the writer. The existence checks, the insert-if-absent
// and the re-read run under the writer's mutex, so the comparison sees the row the insert left.
// Every outcome but kRecorded leaves through the transaction guard's rollback. Whether a page
// belongs to a root, and the listing of a root's children, are one read each on a reader.

#include <cstdint>
#include <vector>

#include "fenra/store/common/blob/manifest_children.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

using Outcome = federation::ManifestChildOutcome;

constexpr std::string_view kHeld =
    "SELECT EXISTS (SELECT 1 FROM federation_blobs WHERE sha256 = ?1)";
constexpr std::string_view kRelate =
    "INSERT INTO federation_manifest_children (root_sha256, child_index, child_sha256) VALUES "
    "(?1, ?2, ?3) ON CONFLICT (root_sha256, child_index) DO NOTHING";
constexpr std::string_view kChildOf =
    "SELECT EXISTS (SELECT 1 FROM federation_manifest_children WHERE root_sha256 = ?1 AND "
    "child_sha256 = ?2)";
constexpr std::string_view kChildren =
    "SELECT child_index, child_sha256 FROM federation_manifest_children WHERE root_sha256 = ?1 "
    "ORDER BY child_index ASC";
constexpr std::string_view kRecorded =
    "SELECT child_sha256 FROM federation_manifest_children WHERE root_sha256 = ?1 AND "
    "child_index = ?2";

bool held(Connection& writer, const federation::BlobHash& sha256) {
  Statement probe = prepare_with_parameters(writer, kHeld, 1);
  probe.bind_blob(1, sha256);
  return probe.step() && probe.column_int64(0) != 0;
}

Outcome record_tx(Connection& writer, const federation::BlobHash& root, std::int64_t index,
                  const federation::BlobHash& child) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  if (!held(writer, root)) return {Outcome::Kind::kRootNotHeld, {}};
  if (!held(writer, child)) return {Outcome::Kind::kChildNotHeld, {}};
  {
    Statement relate = prepare_with_parameters(writer, kRelate, 3);
    relate.bind_blob(1, root).bind(2, index).bind_blob(3, child);
    relate.run();
  }
  Statement recorded = prepare_with_parameters(writer, kRecorded, 2);
  recorded.bind_blob(1, root).bind(2, index);
  const std::vector<std::uint8_t> stored =
      recorded.step() ? recorded.column_blob(0) : std::vector<std::uint8_t>{};
  const Outcome outcome = store::blob::recorded_child_outcome(stored, child);
  if (outcome.kind == Outcome::Kind::kRecorded) transaction.commit();
  return outcome;
}

}  // namespace

federation::ManifestChildOutcome SqliteBlobStorage::record_manifest_child(
    const federation::BlobHash& root_sha256, std::uint64_t child_index,
    const federation::BlobHash& child_sha256) const {
  const std::int64_t index = store::blob::manifest_child_index(child_index);
  return write_operation("record_manifest_child", [&](Connection& writer) {
    return record_tx(writer, root_sha256, index, child_sha256);
  });
}

bool SqliteBlobStorage::is_manifest_child(const federation::BlobHash& root_sha256,
                                          const federation::BlobHash& child_sha256) const {
  return read_operation("is_manifest_child", [&](Connection& reader) {
    Statement probe = prepare_with_parameters(reader, kChildOf, 2);
    probe.bind_blob(1, root_sha256).bind_blob(2, child_sha256);
    return probe.step() && probe.column_int64(0) != 0;
  });
}

std::vector<federation::ManifestChildRow> SqliteBlobStorage::manifest_children(
    const federation::BlobHash& root_sha256) const {
  using Raw = std::pair<std::int64_t, std::vector<std::uint8_t>>;
  const std::vector<Raw> raw = read_operation("manifest_children", [&](Connection& reader) {
    Statement select = prepare_with_parameters(reader, kChildren, 1);
    select.bind_blob(1, root_sha256);
    std::vector<Raw> rows;
    while (select.step()) rows.emplace_back(select.column_int64(0), select.column_blob(1));
    return rows;
  });
  // Decoded once every row is read, so a row out of shape fails the listing as a whole.
  std::vector<federation::ManifestChildRow> out;
  out.reserve(raw.size());
  for (const Raw& row : raw) out.push_back(store::blob::manifest_child_row(row.first, row.second));
  return out;
}

}  // namespace fenra::store::sqlite
