// The blob-row writes: store_blob_local (a row and nothing else), put_blob (a row with this
// node's holds_bytes claim on it, in one transaction) and delete_blob (a blob with the manifest
// children no other root names and every binding of them, in one transaction).
//
// Every check that needs no database runs first, so a refusal takes no connection and writes
// nothing. The storage floor comes before everything else: a self or family row is never
// plaintext, a community or affiliations row never under a per-write key, the commons always
// plaintext. put_blob stores the holds_bytes envelope it rebuilds from the claim, never one the
// caller hands in, so the claim's signature covers exactly the stored envelope.

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

using federation::blob::check_storage_floor;
using store::blob::BodyColumns;
using store::blob::checked_body;

namespace {

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10) ON CONFLICT (sha256) DO NOTHING";

// A failure inside the claim transaction, classified by its text.
federation::BlobError put_blob_failure(const std::string& cause) {
  if (cause.find("FOREIGN KEY") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " +
                                                  cause);
  }
  if (cause.find("UNIQUE constraint failed") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("attestation_id collision: " + cause);
  }
  return federation::BlobError::backend("put_blob tx: " + cause);
}

}  // namespace

void SqliteBlobStorage::store_blob_local(const BlobHash& sha256, const federation::BlobBody& body,
                                         const std::optional<std::string>& media_type,
                                         std::string_view cohort_scope, federation::CryptoTier crypto_tier,
                                         const std::optional<std::string>& author_key_id) const {
  check_storage_floor(cohort_scope, crypto_tier);
  if (std::holds_alternative<federation::blob_body::ChunkDag>(body)) {
    throw federation::BlobError::invalid_argument(
        "store_blob_local does not accept a ChunkDag body \u2014 use put_blob_chunks");
  }
  const BodyColumns columns = checked_body(sha256, body, inline_cap(), federation::SizeColumn::SqliteInteger);
  const std::string now = stored_instant_text(base::Instant::now());

  // One autocommit statement: SQLite applies it whole or not at all.
  write_operation("store_blob_local", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kInsertBlob, 10);
    insert.bind_blob(1, sha256).bind(2, columns.storage_kind);
    if (columns.bytes_inline) {
      insert.bind_blob(3, *columns.bytes_inline);
    } else {
      insert.bind(3, std::nullopt);
    }
    insert.bind(4, columns.external_ref)
        .bind(5, static_cast<std::int64_t>(columns.size))
        .bind(6, media_type)
        .bind(7, now)
        .bind(8, cohort_scope)
        .bind(9, federation::crypto_tier_label(crypto_tier))
        .bind(10, author_key_id);
    insert.run();
  });
}

void SqliteBlobStorage::put_blob(const BlobHash& sha256, const federation::BlobBody& body,
                                 const std::optional<std::string>& media_type,
                                 std::string_view cohort_scope, federation::CryptoTier crypto_tier,
                                 const std::optional<std::string>& author_key_id,
                                 const federation::HoldsBytesClaim& claim) const {
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  store::blob::PreparedPutBlob prepared =
      store::blob::prepare_put_blob(sha256, body, cohort_scope, crypto_tier, author_key_id, claim,
                                    inline_cap(), federation::SizeColumn::SqliteInteger, gate.get());
  const BodyColumns& columns = prepared.columns;
  const records::Attestation& attestation = prepared.attestation;

  PutBlobRequest request;
  request.sha256 = sha256;
  request.storage_kind = columns.storage_kind;
  request.bytes_inline = columns.bytes_inline;
  request.external_ref = columns.external_ref;
  request.size_bytes = static_cast<std::int64_t>(columns.size);
  request.media_type = media_type;
  request.last_accessed_at = base::Instant::now();
  request.cohort_scope = std::string(cohort_scope);
  request.crypto_tier = std::string(federation::crypto_tier_label(crypto_tier));
  request.author_key_id = prepared.author_key_id;
  request.announce_only = prepared.announce_only;
  request.requires_live_epoch_binding = prepared.requires_live_epoch_binding;
  request.claim = std::move(prepared.claim);

  PutBlobOutcome outcome = PutBlobOutcome::kStored;
  try {
    outcome = backend_->run_writer_task(
        [&](Connection& writer) { return sqlite::put_blob(writer, request); });
  } catch (const SqliteError& error) {
    throw put_blob_failure(error.what());
  } catch (const RowError& error) {
    throw put_blob_failure(error.what());
  }
  if (outcome == PutBlobOutcome::kNotHeld) throw federation::BlobError::not_held(sha256);

  // After the commit: a federation-scope claim is indexed for lookup by content hash, under the
  // hash of the claim's row read back as stored, in the wire form the lookup serves for it.
  index_holds_bytes_claim(*backend_, point_row_content_hash_source(*backend_),
                          attestation.attestation_id, attestation.cohort_scope);
}

std::shared_ptr<const federation::blob::PerceptualHashMatcher>
SqliteBlobStorage::perceptual_hash_matcher() const {
  std::shared_lock lock(matcher_lock_);
  return matcher_;
}

void SqliteBlobStorage::install_perceptual_hash_matcher(
    std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher) {
  std::unique_lock lock(matcher_lock_);
  matcher_ = std::move(matcher);
}

bool SqliteBlobStorage::delete_blob(const BlobHash& sha256) const {
  return write_operation("delete_blob", [&](Connection& writer) {
           return sqlite::delete_blob(writer, sha256);
         }) > 0;
}

}  // namespace fenra::store::sqlite
