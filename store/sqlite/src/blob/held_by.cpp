// list_held_by on SQLite: the blobs one attester claims to hold, read on a reader (the writer
// when the store has none) without a transaction. The claims are read whole first, then the
// attester's own retractions once; a malformed or stale claim is skipped, never an error.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using store::blob::claim_fresh_at;
using store::blob::first_evidence_digest;
using store::blob::names_attestation;
using store::blob::parsed_envelope;

constexpr std::string_view kClaimPrefix = "holds_bytes:sha256:";
// Ordered by admission, as on PostgreSQL: without an order the rows came in whatever order the
// plan read them (by an index, the claim tags' digest order), so "first met" was not stable.
constexpr std::string_view kClaims =
    "SELECT attestation_id, attestation_envelope, asserted_at, attestation_type FROM "
    "federation_attestations WHERE attesting_key_id = ?1 AND attestation_type LIKE ?2 "
    "ORDER BY admitted_at, attestation_id";
constexpr std::string_view kRetractions =
    "SELECT attestation_envelope FROM federation_attestations WHERE (attestation_type = ?1 OR "
    "attestation_type = ?3) AND attesting_key_id = ?2";

struct ClaimRow {
  std::string attestation_id;
  std::string envelope;
  std::string asserted_at;
  std::string type;
};

std::vector<federation::BlobHash> held_by(Connection& reader, const std::string& attester,
                                          base::Instant now) {
  std::vector<ClaimRow> claims;
  {
    Statement select = prepare_with_parameters(reader, kClaims, 2);
    select.bind(1, attester).bind(2, std::string(kClaimPrefix) + "%");
    while (select.step()) {
      claims.push_back({text_at(select, 0, "attestation_id"),
                        text_at(select, 1, "attestation_envelope"),
                        text_at(select, 2, "asserted_at"), text_at(select, 3, "attestation_type")});
    }
  }
  std::vector<json::Value> retractions;
  {
    Statement select = prepare_with_parameters(reader, kRetractions, 3);
    select.bind_all("withdraws", attester, "recants");
    while (select.step()) {
      if (std::optional<json::Value> envelope =
              parsed_envelope(text_at(select, 0, "attestation_envelope"))) {
        retractions.push_back(std::move(*envelope));
      }
    }
  }
  std::vector<federation::BlobHash> held;
  for (const ClaimRow& claim : claims) {
    // LIKE folds ASCII case and reads '_' as a wildcard: only the exact prefix is a claim.
    if (!claim.type.starts_with(kClaimPrefix)) continue;
    const std::optional<json::Value> envelope = parsed_envelope(claim.envelope);
    if (!envelope) continue;
    const std::optional<federation::BlobHash> digest = first_evidence_digest(*envelope);
    if (!digest) continue;
    try {
      if (!claim_fresh_at(base::parse_rfc3339(claim.asserted_at), now)) continue;
    } catch (const base::InstantParseError&) {
      continue;
    }
    const bool retracted =
        std::any_of(retractions.begin(), retractions.end(), [&](const json::Value& statement) {
          return names_attestation(statement, claim.attestation_id);
        });
    if (retracted) continue;
    if (std::find(held.begin(), held.end(), *digest) == held.end()) held.push_back(*digest);
  }
  return held;
}

}  // namespace

std::vector<federation::BlobHash> SqliteBlobStorage::list_held_by(
    std::string_view attesting_key_id) const {
  const base::Instant now = base::Instant::now();
  const std::string attester(attesting_key_id);
  return read_operation("list_held_by",
                        [&](Connection& reader) { return held_by(reader, attester, now); });
}

}  // namespace fenra::store::sqlite
