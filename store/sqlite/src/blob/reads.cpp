// The blob reads of SqliteBlobStorage and its construction. get_blob, has_blob and
// get_blob_range stamp an access on the row they find, so they run on the writer (the chunks of
// a plaintext DAG's range are read on a reader and only stamped on the writer); blob_head and
// blob_provenance are pure reads.

#include <algorithm>
#include <map>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blob/held_blob_scope.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob/range_read.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/page_reads.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "sql/chunk_reads.hpp"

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
    return federation::blob_body::ChunkDag{
        parse_chunk_manifest(row.bytes_inline.value_or(BlobBytes{}))};
  }
  return federation::blob_body::External{row.external_ref.value_or(std::string{}),
                                         non_negative(row.size_bytes), std::move(row.media_type)};
}

// get_blob's wrapping of a store failure, "get_blob: {cause}"; any other exception as it is.
[[noreturn]] void throw_as_get_blob(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string("get_blob: ") + error.what());
  } catch (const RowError& error) {
    throw federation::BlobError::backend(std::string("get_blob: ") + error.what());
  }
}

// The bytes of one covering chunk, checked as the shared walk checks get_blob's answer: `row` is
// the chunk's row as read for the range, `placed` the body it was read into when get_blob would
// answer it as inline bytes. Throws the walk's refusals (an external chunk, a nested DAG or a
// plaintext manifest that does not parse, bytes that are not the address, another size).
std::span<const std::uint8_t> checked_chunk_bytes(const federation::ManifestChunk& chunk,
                                                  BlobRow row,
                                                  std::span<const std::uint8_t> placed) {
  std::span<const std::uint8_t> bytes = placed;
  if (!row.body_placed) {
    // Not inline bytes, or inline with a NULL body: get_blob's answer decides.
    federation::blob::refuse_non_inline_chunk(chunk, body_of(std::move(row)));
    bytes = {};  // the Inline answer of a NULL body
  }
  federation::blob::check_covering_chunk(chunk, bytes);
  return bytes;
}

// Bytes start..=end (already clamped to the root's size) of the plaintext DAG `manifest` lists,
// with the answers, refusals and stamps of the shared walk (federation/blob/range_read.hpp): each
// covering chunk is read as get_blob reads it and counts one access at the instant it was read,
// the chunk a refusal names included once its row is read, none after it. Here the rows are read
// in one pass on a reader inside one read transaction, a wholly covered chunk straight into the
// answer and checked there; then every row read is stamped in one writer transaction, and only
// then is a refusal thrown. The writer is held for the stamps alone, never while bodies are
// copied and hashed.
BlobBytes read_dag_range(SqliteBackend& backend, const federation::ChunkManifest& manifest,
                         std::uint64_t start, std::uint64_t end) {
  BlobBytes answer;
  answer.reserve(federation::blob::dag_range_capacity(manifest, start, end));
  std::vector<BlobAccess> accesses;
  std::exception_ptr failure;

  const auto read_chunks = [&](Connection& reader) {
    Transaction snapshot(reader);
    BlobBytes partial;  // a chunk the range covers only in some bytes, read whole for its check
    federation::blob::for_each_covered_chunk(
        manifest, start, end,
        [&](const federation::ManifestChunk& chunk, std::uint64_t lo, std::uint64_t hi) {
          const bool whole = lo == 0 && hi == chunk.size - 1;
          const std::size_t at = answer.size();
          std::span<std::uint8_t> placed;
          bool in_answer = false;
          const BodyPlace place = [&](std::size_t size) {
            if (whole && size == chunk.size) {
              answer.resize(at + size);
              in_answer = true;
              placed = std::span<std::uint8_t>(answer).subspan(at, size);
            } else {
              partial.resize(size);
              placed = std::span<std::uint8_t>(partial);
            }
            return placed;
          };
          const base::Instant now = base::Instant::now();
          try {
            std::optional<BlobRow> row = read_blob_row_for_range(reader, chunk.sha256, place);
            if (!row) throw federation::blob::missing_covering_chunk(chunk);
            accesses.push_back(BlobAccess{chunk.sha256, now});
            const std::span<const std::uint8_t> bytes =
                checked_chunk_bytes(chunk, std::move(*row), placed);
            if (!in_answer) {
              answer.insert(answer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lo),
                            bytes.begin() + static_cast<std::ptrdiff_t>(hi + 1));
            }
          } catch (...) {
            failure = std::current_exception();
            return false;
          }
          return true;
        });
    snapshot.commit();
  };
  std::exception_ptr snapshot_failure;  // the read transaction's own, after the rows were read
  try {
    backend.run_reader_task(read_chunks);
  } catch (...) {
    snapshot_failure = std::current_exception();
  }
  if (!accesses.empty()) {
    try {
      backend.run_writer_task([&](Connection& writer) { record_blob_accesses(writer, accesses); });
    } catch (...) {
      throw_as_get_blob(std::current_exception());
    }
  }
  if (failure) throw_as_get_blob(failure);
  if (snapshot_failure) throw_as_get_blob(snapshot_failure);
  return answer;
}

}  // namespace

SqliteBlobStorage::SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend)
    : SqliteBlobStorage(std::move(backend), Options{}) {}

SqliteBlobStorage::SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend, Options options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      hardware_(options_.hardware_master) {
  if (!options_.inline_cap) options_.inline_cap = backend_->inline_bytes_cap();
}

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

std::optional<federation::BlobRange> SqliteBlobStorage::get_blob_range(
    const BlobHash& sha256, std::uint64_t range_start, std::uint64_t range_end) const {
  if (range_start > range_end)
    throw federation::BlobError::invalid_argument("range_start > range_end");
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

  // A plaintext chunk DAG: the root's transaction is committed; the chunks are read apart.
  const auto& walk = std::get<stored_range::ManifestForRange>(outcome);
  BlobBytes answer = read_dag_range(*backend_, parse_chunk_manifest(walk.manifest), walk.start,
                                    walk.end_inclusive);
  return federation::BlobRange{federation::blob_range::Bytes{std::move(answer)}};
}

std::optional<federation::BlobHead> SqliteBlobStorage::blob_head(const BlobHash& sha256) const {
  std::optional<sqlite::BlobHeadRow> row =
      read_operation(ReadKind::kRows, "blob_head",
                     [&](Connection& connection) { return sqlite::blob_head(connection, sha256); });
  if (!row) return std::nullopt;
  const std::optional<federation::CryptoTier> tier =
      federation::parse_crypto_tier(row->crypto_tier);
  if (!tier) throw store::blob::blob_head_unknown_tier(row->crypto_tier);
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

// ---- page reads -----------------------------------------------------------------------------

std::map<federation::BlobHash, federation::BlobBody> read_blobs_unstamped(
    SqliteBackend& backend, const std::vector<federation::BlobHash>& hashes) {
  std::map<federation::BlobHash, federation::BlobBody> out;
  if (hashes.empty()) return out;
  std::string sql =
      "SELECT sha256, storage_kind, typeof(bytes_inline), external_ref, size_bytes, media_type, "
      "crypto_tier, rowid FROM federation_blobs WHERE sha256 IN (";
  for (std::size_t i = 0; i < hashes.size(); ++i) sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
  sql += ")";
  std::vector<std::pair<federation::BlobHash, BlobRow>> rows;
  try {
    backend.run_reader_task([&](Connection& connection) {
      Statement select = connection.prepare_uncached(sql);
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        select.bind_blob(static_cast<int>(i) + 1, hashes[i]);
      }
      std::vector<std::pair<federation::BlobHash, std::int64_t>> rowids;
      while (select.step()) {
        BlobRow row;
        const std::vector<std::uint8_t> key = select.column_blob(0);
        federation::BlobHash hash{};
        if (key.size() != hash.size()) continue;
        std::copy(key.begin(), key.end(), hash.begin());
        row.storage_kind = select.column_text(1);
        const std::string body_type = select.column_text(2);
        row.external_ref = select.column_optional_text(3);
        row.size_bytes = select.column_int64(4);
        row.media_type = select.column_optional_text(5);
        row.crypto_tier = select.column_text(6);
        if (body_type == "blob") {
          rowids.emplace_back(hash, select.column_int64(7));
        } else if (body_type != "null") {
          throw RowError::invalid_column_type(2, "bytes_inline", column_type_of(body_type));
        }
        rows.emplace_back(hash, std::move(row));
      }
      // The bodies by rowid, as get_blob reads them: no statement, one copy out of the pages.
      for (auto& [hash, rowid] : rowids) {
        for (auto& [row_hash, row] : rows) {
          if (row_hash == hash) {
            row.bytes_inline = connection.read_blob_value("federation_blobs", "bytes_inline", rowid);
          }
        }
      }
    });
  } catch (...) {
    throw_as_get_blob(std::current_exception());
  }
  for (auto& [hash, row] : rows) out.emplace(hash, body_of(std::move(row)));
  return out;
}

void record_blob_accesses_once(SqliteBackend& backend, const std::vector<federation::BlobHash>& hashes) {
  if (hashes.empty()) return;
  std::string sql =
      "INSERT INTO federation_blob_access (sha256, last_accessed_at, access_count) SELECT sha256, "
      "?1, 1 FROM federation_blobs WHERE sha256 IN (";
  for (std::size_t i = 0; i < hashes.size(); ++i) sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 2);
  sql +=
      ") ON CONFLICT (sha256) DO UPDATE SET access_count = access_count + 1, last_accessed_at = "
      "excluded.last_accessed_at";
  const std::string now = stored_instant_text(base::Instant::now());
  try {
    backend.run_writer_task([&](Connection& writer) {
      Statement stamp = writer.prepare_uncached(sql);
      stamp.bind(1, now);
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        stamp.bind_blob(static_cast<int>(i) + 2, hashes[i]);
      }
      stamp.run();
    });
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string("record blob accesses: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
