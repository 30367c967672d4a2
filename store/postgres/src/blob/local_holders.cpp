/*
 * Answers which attesters hold a blob by weighing the stored holds_bytes claims against each
 * attester's own retractions. list_local_holders first looks for the blob's row, then walks the
 * claims in admission order and drops those that cite another hash, are too old where age matters,
 * or were taken back by their author. PostgresBlobStorage::list_holders is the same walk with
 * require_held off, so it can also answer for a blob that has no row here. All the queries of one
 * call run on a single pooled client, outside an explicit transaction.
 */
#include "fenra/store/postgres/blob/local_holders.hpp"

#include <optional>
#include <string_view>

#include "blob/statements.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
using store::blob::cites_hash;
using store::blob::names_attestation;
using store::blob::parsed_envelope;

constexpr std::string_view kContext = "list_local_holders";
constexpr std::string_view kPresent = "SELECT 1 FROM fenralens.federation_blobs WHERE sha256 = $1";
// Admission order decides the order of the answer. Claims at the same position fall back to the
// byte order of their id, so the result does not vary with the database's locale.
constexpr std::string_view kClaims =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, "
    "attestation_envelope::text AS attestation_envelope, asserted_at FROM "
    "fenralens.federation_attestations WHERE attestation_type = $1 ORDER BY admitted_at, "
    "attestation_id::text COLLATE \"C\"";
constexpr std::string_view kRetractions =
    "SELECT attestation_envelope::text AS attestation_envelope FROM "
    "fenralens.federation_attestations WHERE attestation_type IN ('withdraws', 'recants') AND "
    "attesting_key_id = $1";

}  // namespace

std::vector<std::string> list_local_holders(PostgresBackend& backend,
                                            const federation::BlobHash& sha256,
                                            bool require_held) {
  // The end of the freshness window, taken as the call starts.
  const base::Instant now = base::Instant::now();
  const std::string_view context = require_held ? kContext : std::string_view("list_holders");
  PgPool::Client client =
      blob::take_client(backend, require_held ? "list_local_holders: " : "list_holders: ");
  const bool held = blob::run(*client, context, kPresent, {blob::digest(sha256)}).rows() != 0;
  if (require_held && !held) return {};
  // Bytes held here back their claims whatever their age; without them (the claim index a
  // puller asks) only a recent claim says its holder still has the bytes.
  const bool windowed = !require_held && !held;
  const std::string sha256_hex = base::hex_encode(sha256);
  // A hash starting 0a1b2c3d is looked up as holds_bytes:sha256:0a1b2c3d.
  const PgResult claims =
      blob::run(*client, context, kClaims, {"holds_bytes:sha256:" + sha256_hex.substr(0, 8)});
  std::vector<std::string> holders;
  for (int row = 0; row < claims.rows(); ++row) {
    const std::string attester = blob::column(claims, row, "attesting_key_id", &PgResult::text);
    const std::optional<json::Value> envelope =
        parsed_envelope(blob::column(claims, row, "attestation_envelope", &PgResult::text));
    // The type carries only 8 hex digits: a claim on another blob sharing them is left out here.
    if (!envelope || !cites_hash(*envelope, sha256_hex)) continue;
    if (windowed && !store::blob::claim_fresh_at(
                        blob::column(claims, row, "asserted_at", &PgResult::instant), now)) {
      continue;
    }
    // A listed attester needs no second look. One whose earlier claim was retracted is not in the
    // list yet, so a later claim of theirs is still weighed and can add them.
    if (std::find(holders.begin(), holders.end(), attester) != holders.end()) continue;
    const std::string claim_id = blob::column(claims, row, "attestation_id", &PgResult::text);
    // Only statements signed by the claimant's own key are fetched, so nobody can retract
    // another's claim. The statement must name this claim's id; a retraction of an earlier claim
    // leaves this one standing.
    const PgResult retractions = blob::run(*client, context, kRetractions, {attester});
    bool retracted = false;
    for (int r = 0; r < retractions.rows() && !retracted; ++r) {
      const std::optional<json::Value> statement =
          parsed_envelope(blob::column(retractions, r, "attestation_envelope", &PgResult::text));
      retracted = statement && names_attestation(*statement, claim_id);
    }
    if (!retracted) holders.push_back(attester);
  }
  return holders;
}

}  // namespace fenra::store::postgres

namespace fenra::store::postgres {

std::vector<std::string> PostgresBlobStorage::list_holders(
    const federation::BlobHash& sha256) const {
  return list_local_holders(*backend_, sha256, false);
}

}  // namespace fenra::store::postgres
