// seal_stream on PostgreSQL (see commons_seal.hpp).

#include "fenra/store/postgres/blob/commons_seal.hpp"

#include <string>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/federation/blob/commons_seal.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;

namespace {

// Seals a stream into a manifest blob within one transaction. It takes the stream's exclusive seal
// lock, checks the cohort, reads the chunk index joined to the blob rows, and hands the decoded
// rows to commons_seal_manifest, which yields the manifest text, its digest and a total size. The
// manifest is then inserted as a chunk_dag blob, the stream's chunk rows are stamped, and the
// digest is returned after the commit.
constexpr std::string_view kCohort =
    "SELECT cohort_scope FROM fenralens.federation_streams WHERE stream_id = $1";
// The seq order is the order in which chunk_rows hands the chunks to the manifest builder.
constexpr std::string_view kChunks =
    "SELECT c.chunk_sha, c.size_bytes, b.crypto_tier FROM fenralens.federation_stream_chunks c "
    "JOIN fenralens.federation_blobs b ON b.sha256 = c.chunk_sha WHERE c.stream_id = $1 ORDER BY "
    "c.seq ASC";
// When the digest is already stored, the existing row stays as it is and the seal still succeeds.
constexpr std::string_view kInsertManifest =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, last_accessed_at, access_count) VALUES ($1, 'chunk_dag', $2, NULL, "
    "$3, NULL, NOW(), 0) ON CONFLICT (sha256) DO NOTHING";
// Stamps every chunk row of the stream, so a repeated seal overwrites the earlier time.
constexpr std::string_view kStamp =
    "UPDATE fenralens.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1";

std::vector<federation::blob::CommonsSealRow> chunk_rows(const PgResult& result) {
  std::vector<federation::blob::CommonsSealRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    federation::blob::CommonsSealRow row;
    const std::vector<std::uint8_t> sha = column(result, i, "chunk_sha", &PgResult::bytes);
    // The copy below writes as many bytes as the column held, so the length is checked first.
    if (sha.size() != 32) {
      throw BlobError::backend("seal_stream: chunk_sha is " + std::to_string(sha.size()) +
                               " bytes, expected 32");
    }
    std::copy(sha.begin(), sha.end(), row.chunk_sha.begin());
    row.size_bytes = column(result, i, "size_bytes", &PgResult::int64);
    const std::string tier = column(result, i, "crypto_tier", &PgResult::text);
    const std::optional<federation::CryptoTier> parsed = federation::parse_crypto_tier(tier);
    if (!parsed) throw BlobError::backend("seal_stream: chunk row carries unknown tier " + tier);
    row.tier = *parsed;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

federation::BlobHash seal_stream(const PostgresBlobStorage& store, std::string_view stream_id) {
  const std::string id(stream_id);
  PgPool::Client client = take_client(*store.backend());
  Transaction tx(*client, "begin tx");
  // Taken before the first read, so the cohort check, the index read and both writes happen under
  // the lock.
  blob::lock_stream_seal(*client, id, /*exclusive=*/true);
  const PgResult cohort = run(*client, "seal_stream stream row", kCohort, {id});
  if (blob::at_most_one(cohort, "seal_stream stream row")) {
    const std::string scope = column(cohort, "cohort_scope", &PgResult::text);
    if (scope != "federation") {
      throw BlobError::invalid_argument(
          "seal_stream: stream " + id + " belongs to cohort " + scope +
          "; the commons seal writes a federation manifest \u2014 seal it through "
          "seal_stream_scoped (BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)");
    }
  }
  const federation::blob::CommonsSeal seal = federation::blob::commons_seal_manifest(
      id, chunk_rows(run(*client, "seal_stream index read", kChunks, {id})), store.inline_cap());
  run(*client, "seal_stream manifest insert", kInsertManifest,
      {digest(seal.sha256),
       PgParam::bytes(std::span(reinterpret_cast<const std::uint8_t*>(seal.text.data()),
                                seal.text.size())),
       static_cast<std::int64_t>(seal.total_size)});
  run(*client, "seal_stream sealed_at", kStamp, {id});
  // Manifest and stamp become visible together here; a throw before this point skips the commit.
  tx.commit("seal_stream commit");
  return seal.sha256;
}

}  // namespace fenra::store::postgres
