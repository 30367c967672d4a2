// The blob reads of SqliteBlobStorage and its construction. get_blob, has_blob and
// get_blob_range stamp an access on the row they find, so they run on the writer; blob_head and
// blob_provenance are pure reads.

#include <algorithm>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob/range_read.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "blob/held_blob_scope.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

using federation::blob::parse_chunk_manifest;

namespace {

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

federation::BlobBody body_of(BlobRow row) {
  if (row.storage_kind == "inline") {
    return federation::blob_body::Inline{std::move(row.bytes_inline).value_or(BlobBytes{})};
  }
  if (row.storage_kind == "chunk_dag") {
    // A sealed manifest is handed back as its sealed bytes: the caller opens it.
    if (row.crypto_tier != "plaintext") {
      return federation::blob_body::Inline{std::move(row.bytes_inline).value_or(BlobBytes{})};
    }
    return federation::blob_body::ChunkDag{parse_chunk_manifest(row.bytes_inline.value_or(BlobBytes{}))};
  }
  return federation::blob_body::External{row.external_ref.value_or(std::string{}), non_negative(row.size_bytes),
                             std::move(row.media_type)};
}

std::string hex(const BlobHash& value) { return base::hex_encode(value); }

}  // namespace

SqliteBlobStorage::SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend)
    : SqliteBlobStorage(std::move(backend), Options{}) {}

SqliteBlobStorage::SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend, Options options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      hardware_(options_.hardware_master) {}

SqliteBlobStorage::~SqliteBlobStorage() = default;

std::optional<federation::BlobBody> SqliteBlobStorage::get_blob(const BlobHash& sha256) const {
  const base::Instant now = base::Instant::now();
  std::optional<BlobRow> row = write_operation(
      "get_blob", [&](Connection& writer) { return sqlite::get_blob(writer, sha256, now); });
  if (!row) return std::nullopt;
  return body_of(std::move(*row));
}

std::vector<std::optional<federation::BlobBody>> SqliteBlobStorage::get_blobs(
    std::span<const BlobHash> hashes) const {
  const base::Instant now = base::Instant::now();
  std::vector<std::optional<BlobRow>> rows = write_operation(
      "get_blob", [&](Connection& writer) { return sqlite::get_blobs(writer, hashes, now); });
  std::vector<std::optional<federation::BlobBody>> bodies;
  bodies.reserve(rows.size());
  for (std::optional<BlobRow>& row : rows) {
    if (row) {
      bodies.emplace_back(body_of(std::move(*row)));
    } else {
      bodies.emplace_back(std::nullopt);
    }
  }
  return bodies;
}

std::vector<federation::BlobStorage::PlacedBody> SqliteBlobStorage::get_blobs_into(
    std::span<const BlobHash> hashes, const InlineBodyPlace& place) const {
  const base::Instant now = base::Instant::now();
  std::vector<std::optional<BlobRow>> rows = write_operation("get_blob", [&](Connection& writer) {
    return sqlite::get_blobs_into(writer, hashes, now, place);
  });
  std::vector<PlacedBody> forms;
  forms.reserve(rows.size());
  for (std::optional<BlobRow>& row : rows) {
    if (!row) {
      forms.push_back(PlacedBody::Absent);
    } else if (row->body_placed) {
      forms.push_back(PlacedBody::Inline);
    } else {
      // Every inline body was placed; any other form is still built as get_blob builds it, so
      // that its refusals (a plaintext manifest that does not parse) stay get_blob's.
      (void)body_of(std::move(*row));
      forms.push_back(PlacedBody::NotInline);
    }
  }
  return forms;
}

bool SqliteBlobStorage::has_blob(const BlobHash& sha256) const {
  const base::Instant now = base::Instant::now();
  return write_operation("has_blob",
                         [&](Connection& writer) { return sqlite::has_blob(writer, sha256, now); });
}

std::optional<federation::BlobRange> SqliteBlobStorage::get_blob_range(const BlobHash& sha256,
                                                           std::uint64_t range_start,
                                                           std::uint64_t range_end) const {
  if (range_start > range_end) throw federation::BlobError::invalid_argument("range_start > range_end");
  const base::Instant now = base::Instant::now();
  BlobRangeOutcome outcome = write_operation("get_blob_range", [&](Connection& writer) {
    return sqlite::get_blob_range(writer, sha256, range_start, range_end, now);
  });

  if (std::holds_alternative<stored_range::Absent>(outcome)) return std::nullopt;
  if (const auto* refused = std::get_if<stored_range::RangeNotSatisfiable>(&outcome)) {
    throw federation::BlobError::range_not_satisfiable(refused->start, refused->size);
  }
  if (auto* bytes = std::get_if<stored_range::RangeBytes>(&outcome)) {
    return federation::BlobRange{federation::blob_range::Bytes{std::move(bytes->bytes)}};
  }
  if (auto* head = std::get_if<stored_range::HeadOnly>(&outcome)) {
    if (head->storage_kind != "s3" && head->storage_kind != "external_url") {
      throw federation::BlobError::backend("unknown storage_kind: " + head->storage_kind);
    }
    return federation::BlobRange{federation::blob_range::External{
        head->external_ref.value_or(std::string{}), std::move(head->media_type),
        non_negative(head->size_bytes), head->start, head->end_inclusive}};
  }

  // A plaintext chunk DAG: the root's transaction is committed; the shared walk reads its
  // chunks, each an operation of its own, holding no connection in between.
  const auto& walk = std::get<stored_range::ManifestForRange>(outcome);
  BlobBytes answer = federation::blob::read_plaintext_dag_range(
      *this, parse_chunk_manifest(walk.manifest), walk.start, walk.end_inclusive);
  return federation::BlobRange{federation::blob_range::Bytes{std::move(answer)}};
}

std::optional<federation::BlobHead> SqliteBlobStorage::blob_head(const BlobHash& sha256) const {
  std::optional<sqlite::BlobHeadRow> row = read_operation(
      "blob_head", [&](Connection& connection) { return sqlite::blob_head(connection, sha256); });
  if (!row) return std::nullopt;
  const std::optional<federation::CryptoTier> tier = federation::parse_crypto_tier(row->crypto_tier);
  if (!tier) throw federation::BlobError::backend("blob_head: row carries unknown tier " + row->crypto_tier);
  return federation::BlobHead{std::move(row->storage_kind), *tier, std::move(row->cohort_scope),
                           non_negative(row->size_bytes)};
}

std::optional<federation::BlobProvenance> SqliteBlobStorage::blob_provenance(
    const BlobHash& sha256) const {
  std::optional<sqlite::BlobProvenanceRow> row = read_operation(
      "blob_provenance",
      [&](Connection& connection) { return sqlite::blob_provenance(connection, sha256); });
  if (!row) return std::nullopt;
  return federation::BlobProvenance{std::move(row->author_key_id), std::move(row->cohort_scope),
                                 std::move(row->community_key_id)};
}

std::optional<std::string> SqliteBlobStorage::blob_cohort_scope(const BlobHash& sha256) const {
  return held_blob_cohort_scope(*backend_, sha256);
}

}  // namespace fenra::store::sqlite
