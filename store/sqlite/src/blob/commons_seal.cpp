/*
 * Seals a stream's stored chunks under one manifest blob and returns that manifest's hash.
 * seal_stream fixes the time, the inline cap and the id, then runs seal_tx as one task on the
 * writer. Inside a single transaction, seal_tx checks the stream's cohort, reads the chunk rows in
 * order, has the manifest built from them, inserts it and stamps the chunks. The hash is returned
 * only once the commit has succeeded.
 */
#include "fenra/store/sqlite/blob/commons_seal.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/blob/commons_seal.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::BlobError;

constexpr std::string_view kCohort =
    "SELECT cohort_scope FROM federation_streams WHERE stream_id = ?1";
// CommonsSealRow gets no seq value here, so the order of the rows is the only thing that carries
// each chunk's position into the manifest.
constexpr std::string_view kChunks =
    "SELECT c.chunk_sha, c.size_bytes, b.crypto_tier FROM federation_stream_chunks c JOIN "
    "federation_blobs b ON b.sha256 = c.chunk_sha WHERE c.stream_id = ?1 ORDER BY c.seq ASC";
// A manifest already stored under the same sha256 keeps its row, including its old
// last_accessed_at; the seal then carries on to the stamp.
constexpr std::string_view kInsertManifest =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0) ON "
    "CONFLICT (sha256) DO NOTHING";
// No filter on sealed_at: sealing a stream again overwrites the earlier stamp on its chunk rows.
constexpr std::string_view kStamp =
    "UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1";

// Runs one step; a SQLite or row failure becomes BlobError backend "seal_stream {step}: {cause}".
// Refusals the step throws as BlobError pass unchanged.
template <typename F>
decltype(auto) step(std::string_view label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw BlobError::backend("seal_stream " + std::string(label) + ": " + error.what());
  } catch (const RowError& error) {
    throw BlobError::backend("seal_stream " + std::string(label) + ": " + error.what());
  }
}

std::vector<federation::blob::CommonsSealRow> chunk_rows(Connection& writer,
                                                         const std::string& stream_id) {
  // Optional so that the statement can be built inside a labelled step and still outlive it for
  // the loop below.
  std::optional<Statement> query;
  step("prepare", [&] { query.emplace(prepare_with_parameters(writer, kChunks, 1)); });
  step("query", [&] { query->bind(1, stream_id); });
  std::vector<federation::blob::CommonsSealRow> rows;
  while (step("query", [&] { return query->step(); })) {
    federation::blob::CommonsSealRow row;
    const BlobBytes sha = step("row", [&] { return blob_column(*query, 0); });
    // Must precede the copy, which does no length check of its own. A 20-byte value stops the seal
    // with "chunk_sha is 20 bytes, expected 32".
    if (sha.size() != 32) {
      throw BlobError::backend("seal_stream: chunk_sha is " + std::to_string(sha.size()) +
                               " bytes, expected 32");
    }
    std::copy(sha.begin(), sha.end(), row.chunk_sha.begin());
    row.size_bytes = step("row", [&] { return integer_column(*query, 1); });
    const std::string tier = step("row", [&] { return text_at(*query, 2, "crypto_tier"); });
    const std::optional<federation::CryptoTier> parsed = federation::parse_crypto_tier(tier);
    if (!parsed) throw BlobError::backend("seal_stream: chunk row carries unknown tier " + tier);
    row.tier = *parsed;
    rows.push_back(row);
  }
  return rows;
}

federation::BlobHash seal_tx(Connection& writer, const std::string& stream_id,
                             std::uint64_t inline_cap, const std::string& now) {
  std::optional<Transaction> transaction;
  step("tx", [&] { transaction.emplace(writer); });
  step("stream row", [&] {
    Statement cohort = prepare_with_parameters(writer, kCohort, 1);
    cohort.bind(1, stream_id);
    // A stream id with no row in federation_streams is not refused here; only a row naming another
    // cohort is.
    if (!cohort.step()) return;
    const std::string scope = text_at(cohort, 0, "cohort_scope");
    if (scope != "federation") {
      throw BlobError::invalid_argument(
          "seal_stream: stream " + stream_id + " belongs to cohort " + scope +
          "; the commons seal writes a federation manifest \u2014 seal it through "
          "seal_stream_scoped (BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)");
    }
  });
  // The rows are read inside the transaction that later stamps them. The manifest builder runs
  // outside any step, so what it throws keeps its own text.
  const federation::blob::CommonsSeal seal =
      federation::blob::commons_seal_manifest(stream_id, chunk_rows(writer, stream_id), inline_cap);
  step("manifest insert", [&] {
    Statement insert = prepare_with_parameters(writer, kInsertManifest, 6);
    insert.bind_blob(1, seal.sha256)
        .bind(2, "chunk_dag")
        .bind_blob(
            3, std::span(reinterpret_cast<const std::uint8_t*>(seal.text.data()), seal.text.size()))
        .bind(4, std::nullopt)
        .bind(5, static_cast<std::int64_t>(seal.total_size))
        .bind(6, now);
    insert.run();
  });
  step("sealed_at", [&] {
    Statement stamp = prepare_with_parameters(writer, kStamp, 2);
    stamp.bind(1, stream_id).bind(2, now);
    stamp.run();
  });
  step("commit", [&] { transaction->commit(); });
  return seal.sha256;
}

}  // namespace

federation::BlobHash seal_stream(const SqliteBlobStorage& store, std::string_view stream_id) {
  const std::string now = stored_instant_text(base::Instant::now());
  const std::uint64_t cap = store.inline_cap();
  const std::string id(stream_id);
  // The lambda borrows these locals by reference, so the task has to finish before this function
  // returns.
  return store.backend()->run_writer_task(
      [&](Connection& writer) { return seal_tx(writer, id, cap, now); });
}

}  // namespace fenra::store::sqlite
