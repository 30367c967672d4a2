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
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

// The transaction's failure, classified by SQLite's message; a plain failure names its step.
federation::BlobError adopt_failure(std::string_view step, const std::string& cause) {
  if (cause.find("FOREIGN KEY") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " +
                                                  cause);
  }
  if (cause.find("UNIQUE constraint failed") != std::string::npos) {
    return federation::BlobError::attestation_emission_failed("attestation_id collision: " + cause);
  }
  return federation::BlobError::backend("adopt_sealed_blob_at " + std::string(step) + ": " +
                                        cause);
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
  const BlobHash address =
      store::blob::check_adopted_envelope(envelope, claim, cohort_scope, tier, inline_cap());
  AdoptSealedBlobRequest request;
  if (claim) request.claim = store::blob::claim_row(claim->attestation);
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

  std::string_view step = "begin";  // a writer that cannot be reached fails before BEGIN
  try {
    backend_->run_writer_task(
        [&](Connection& writer) { sqlite::adopt_sealed_blob_at(writer, request, &step); });
  } catch (const SqliteError& error) {
    throw adopt_failure(step, error.what());
  } catch (const RowError& error) {
    throw adopt_failure(step, error.what());
  }

  // After the commit, its own write: a federation-tier claim enters the signed wire index under
  // the hash of its row read back as stored, in the wire form the lookup serves for it.
  if (claim) {
    index_holds_bytes_claim(*backend_, point_row_content_hash_source(*backend_),
                            claim->attestation.attestation_id, claim->attestation.tier);
  }
  return address;
}

}  // namespace fenra::store::sqlite
