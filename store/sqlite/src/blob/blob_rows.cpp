// The blob-row writes: store_blob_local (a row and nothing else), put_blob (a row with this
// node's holds_bytes claim on it, in one transaction) and delete_blob (a blob with its
// manifest children and every binding of them, in one transaction).
//
// Every check that needs no database runs first, so a refusal takes no connection and writes
// nothing. The storage floor comes before everything else: a self or family row is never
// plaintext, a community or affiliations row never under a per-write key, the commons always
// plaintext. put_blob stores the holds_bytes envelope it rebuilds from the claim, never one the
// caller hands in, so the claim's signature covers exactly the stored envelope.

#include <limits>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "blob/dek_values.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

using federation::blob::check_storage_floor;

namespace {

namespace json = base::json;

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10) ON CONFLICT (sha256) DO NOTHING";

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

std::string sha256_hex(std::string_view text) {
  return hex(crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The body columns of a row: the inline bytes or the external reference, and the size.
struct BodyColumns {
  std::string storage_kind;
  std::optional<BlobBytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::uint64_t size = 0;
};

// Refuses a body over the inline cap or one that does not hash to `sha256`, then an external
// size beyond the signed range. The chunk-DAG body is refused by the caller first.
BodyColumns checked_body(const BlobHash& sha256, const federation::BlobBody& body, std::uint64_t inline_cap) {
  BodyColumns columns;
  columns.storage_kind = std::string(federation::storage_kind_label(body));
  if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&body)) {
    if (inline_body->bytes.size() > inline_cap) {
      throw federation::BlobError::inline_size_exceeded(inline_body->bytes.size(), inline_cap);
    }
    federation::check_blob_sha256(sha256, inline_body->bytes);
    columns.bytes_inline = inline_body->bytes;
    columns.size = inline_body->bytes.size();
  } else {
    const auto& external = std::get<federation::blob_body::External>(body);
    columns.external_ref = external.uri;
    columns.size = external.size_bytes;
  }
  federation::size_bytes_to_i64(columns.size, federation::SizeColumn::SqliteInteger);
  return columns;
}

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
  const BodyColumns columns = checked_body(sha256, body, inline_cap());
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
  check_storage_floor(cohort_scope, crypto_tier);
  if (claim.attesting_key_id.empty()) {
    throw federation::BlobError::invalid_argument("attesting_key_id is empty");
  }
  // Our own handle to the gate for this call: the scorer is asked before anything is stored.
  if (const auto gate = backend_->admission_gate()) {
    federation::blob_trust_scoring_gate(gate.get(), claim.attesting_key_id);
  }
  if (std::holds_alternative<federation::blob_body::ChunkDag>(body)) {
    throw federation::BlobError::invalid_argument(
        "put_blob does not accept a ChunkDag body \u2014 use put_blob_chunks");
  }
  // An external body is not hashed: the store never holds its bytes.
  const BodyColumns columns = checked_body(sha256, body, inline_cap());
  BlobBytes original_content_hash;
  try {
    original_content_hash = base::hex_decode(claim.original_content_hash);
  } catch (const base::EncodingError& error) {
    throw federation::BlobError::invalid_argument(std::string("original_content_hash hex decode: ") +
                                      error.what());
  }
  if (claim.size != columns.size) {
    throw federation::BlobError::invalid_argument(
        "holds_bytes claim declares size " + std::to_string(claim.size) +
        " but the stored bytes are " + std::to_string(columns.size) +
        " (VR 5.3.2.5 / AV-89: a holder announces exactly what it holds)");
  }

  records::Attestation attestation = federation::blob::stored_holds_bytes_row(sha256, claim);
  federation::blob::holder_attestation_canonical_bytes(attestation, claim.original_content_hash,
                                                       base::Instant::now());
  const std::string envelope_text = json::write_compact(attestation.attestation_envelope);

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
  request.author_key_id = author_key_id ? author_key_id : claim.attesting_key_id;
  // At a sealed tier the bytes must already be stored (for community_dek with a live binding);
  // the body served the checks above only.
  request.announce_only = crypto_tier != federation::CryptoTier::Plaintext;
  request.requires_live_epoch_binding = crypto_tier == federation::CryptoTier::CommunityDek;
  request.claim = sqlite::HoldsBytesClaimRow{attestation.attestation_id,
                                          attestation.attesting_key_id,
                                          attestation.attestation_type,
                                          attestation.asserted_at,
                                          envelope_text,
                                          std::move(original_content_hash),
                                          attestation.scrub_signature_classical,
                                          attestation.scrub_signature_pqc,
                                          attestation.scrub_key_id,
                                          attestation.scrub_timestamp,
                                          attestation.persist_row_hash,
                                          attestation.tier,
                                          attestation.cohort_scope};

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

  // After the commit: a federation-scope claim is indexed for lookup by content hash, the hash
  // of the signed attestation as this write stored it.
  const std::string signed_text = codecs::write_signed_attestation({attestation});
  const std::string content_hash = sha256_hex(signed_text);
  index_holds_bytes_claim(
      *backend_,
      [&content_hash](std::string_view kind,
                      std::string_view /*record_key*/) -> std::optional<std::string> {
        if (kind != "Attestation") return std::nullopt;
        return content_hash;
      },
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
