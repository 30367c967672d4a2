// list_held_by on PostgreSQL: the blobs one attester claims to hold, in one statement on a
// pooled client outside any transaction. The statement keeps the attester's fresh claims that
// none of its own withdraws or recants references; the envelope's first evidence entry names
// the blob.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;

constexpr std::string_view kClaimPrefix = "holds_bytes:sha256:";
// Ordered by serve position, so the first occurrence is the first admitted claim on either
// backend.
constexpr std::string_view kHeldBy =
    "SELECT attestation_id::text AS attestation_id, attestation_type, attestation_envelope "
    "FROM fenralens.federation_attestations WHERE attesting_key_id = $1 AND attestation_type "
    "LIKE $2 AND asserted_at > $3 AND NOT EXISTS ( SELECT 1 FROM "
    "fenralens.federation_attestations w WHERE w.attestation_type IN ($4, $5) AND "
    "w.attesting_key_id = $1 AND w.attestation_envelope::jsonb->>'references_attestation_id' = "
    "fenralens.federation_attestations.attestation_id::text ) ORDER BY admitted_at, "
    "attestation_id::text COLLATE \"C\"";

}  // namespace

std::vector<federation::BlobHash> PostgresBlobStorage::list_held_by(
    std::string_view attesting_key_id) const {
  base::Instant cutoff = base::Instant::now();
  cutoff.seconds -= store::blob::kHoldsClaimFreshSeconds;
  PgPool::Client client = blob::take_client(*backend_);
  const PgResult rows = blob::run(
      *client, "list_held_by query", kHeldBy,
      {attesting_key_id, std::string(kClaimPrefix) + "%", cutoff, "withdraws", "recants"});
  std::vector<federation::BlobHash> held;
  for (int row = 0; row < rows.rows(); ++row) {
    // LIKE reads '_' as a wildcard: only the exact prefix is a claim.
    if (!blob::column(rows, row, "attestation_type", &PgResult::text).starts_with(kClaimPrefix)) {
      continue;
    }
    json::Value envelope;
    try {
      envelope = json::parse(blob::column(rows, row, "attestation_envelope", &PgResult::text));
    } catch (const json::ParseError& error) {
      throw federation::BlobError::backend(std::string("attestation_envelope decode: ") +
                                           error.what());
    }
    const std::optional<federation::BlobHash> digest = store::blob::first_evidence_digest(envelope);
    if (digest && std::find(held.begin(), held.end(), *digest) == held.end()) {
      held.push_back(*digest);
    }
  }
  return held;
}

}  // namespace fenra::store::postgres
