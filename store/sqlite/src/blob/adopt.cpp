// adopt_sealed_blob_at on SQLite: a sealed blob received from a peer is stored verbatim, with
// the author's community-epoch binding and, when announcing, this node's signed holds_bytes
// claim, all in one transaction on the writer. The envelope is never opened, and the binding is
// the author's fact (no key-state or current-epoch test). Blob row and binding are insert-if-
// absent: a second adopt of the same bytes keeps the first row and binding and still succeeds.

#include <limits>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

using federation::blob::check_storage_floor;

namespace {

// The claim's column values (attestation_storage_row); a failure is returned as made.
sqlite::HoldsBytesClaimRow claim_row(const records::Attestation& attestation) {
  sqlite::HoldsBytesClaimRow row;
  row.attestation_id = attestation.attestation_id;
  row.attesting_key_id = attestation.attesting_key_id;
  row.attestation_type = attestation.attestation_type;
  row.asserted_at = attestation.asserted_at;
  try {
    row.attestation_envelope = base::json::write_compact(attestation.attestation_envelope);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("envelope serialize: ") + error.what());
  }
  try {
    row.original_content_hash = base::hex_decode(attestation.original_content_hash);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("original_content_hash hex decode: ") + error.what());
  }
  row.scrub_signature_classical = attestation.scrub_signature_classical;
  row.scrub_signature_pqc = attestation.scrub_signature_pqc;
  row.scrub_key_id = attestation.scrub_key_id;
  row.scrub_timestamp = attestation.scrub_timestamp;
  try {
    row.persist_row_hash = codecs::attestation_row_hash(attestation);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("persist_row_hash: ") + error.what());
  }
  row.tier = attestation.tier;
  row.cohort_scope = attestation.cohort_scope;
  return row;
}

// The transaction's failure, classified by SQLite's message.
federation::BlobError adopt_failure(const std::string& cause) {
  if (cause.find("FOREIGN KEY") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " +
                                                  cause);
  }
  if (cause.find("UNIQUE constraint failed") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("attestation_id collision: " + cause);
  }
  return federation::BlobError::backend("adopt_sealed_blob_at tx: " + cause);
}

}  // namespace

BlobHash SqliteBlobStorage::adopt_sealed_blob_at(BlobBytes envelope,
                                                 const std::optional<federation::BlobEpochBinding>& binding,
                                                 const std::optional<federation::SignedHoldsBytesClaim>& claim,
                                                 std::string_view cohort_scope,
                                                 std::string_view author_key_id,
                                                 const std::optional<std::string>& media_type,
                                                 federation::CryptoTier tier) const {
  // Checks that take no connection.
  check_storage_floor(cohort_scope, tier);
  const std::uint64_t length = envelope.size();
  if (length > options_.inline_cap)
    throw federation::BlobError::inline_size_exceeded(length, options_.inline_cap);
  const BlobHash address = crypto::sha256(envelope);
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("adopt_sealed_blob_at: size_bytes exceeds i64");
  }
  AdoptSealedBlobRequest request;
  if (claim) {
    if (claim->size != length) {
      throw federation::BlobError::invalid_argument(
          "holds_bytes claim declares size " + std::to_string(claim->size) +
          " but the adopted bytes are " + std::to_string(length) +
          " (VR 5.3.2.5 / AV-89: a holder announces exactly what it holds)");
    }
    request.claim = claim_row(claim->attestation);
  }
  request.sha256 = address;
  request.envelope = std::move(envelope);
  request.media_type = media_type;
  request.now = base::Instant::now();
  request.cohort_scope = std::string(cohort_scope);
  request.crypto_tier = std::string(federation::crypto_tier_label(tier));
  request.author_key_id = std::string(author_key_id);
  if (binding) {
    request.binding = sqlite::AdoptedBlobBindingRow{binding->community_key_id,
                                                   binding->minter_key_id, binding->epoch};
  }

  try {
    backend_->run_writer_task(
        [&](Connection& writer) { sqlite::adopt_sealed_blob_at(writer, request); });
  } catch (const SqliteError& error) {
    throw adopt_failure(error.what());
  } catch (const RowError& error) {
    throw adopt_failure(error.what());
  }

  // After the commit, its own write: a federation-tier claim enters the signed wire index under
  // the hash of the signed attestation as stored.
  if (claim) {
    const std::string signed_text =
        codecs::write_signed_attestation(records::SignedAttestation{claim->attestation});
    const std::string content_hash = base::hex_encode(crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()}));
    index_holds_bytes_claim(
        *backend_,
        [&content_hash](std::string_view kind,
                        std::string_view /*record_key*/) -> std::optional<std::string> {
          if (kind != "Attestation") return std::nullopt;
          return content_hash;
        },
        claim->attestation.attestation_id, claim->attestation.tier);
  }
  return address;
}

}  // namespace fenra::store::sqlite
