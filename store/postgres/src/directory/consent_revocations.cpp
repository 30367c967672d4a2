// PostgresDirectory: the consent revocation listing. SQL narrows the attestations to the
// candidates (the lower bound included, as instants); the shared rule decides and orders newest
// first, as on every store.

#include "fenra/federation/rules/consent_revocations.hpp"

#include <string>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

const std::string kCandidates =
    "SELECT " + std::string(kAttestationColumns) +
    " FROM fenralens.federation_attestations WHERE ((attestation_type = 'withdraws' AND "
    "withdraws_admission_rule IN (2, 3, 4)) OR (attestation_envelope::jsonb->>'dimension') LIKE "
    "'consent:state:revoked%')";

}  // namespace

std::vector<records::Attestation> PostgresDirectory::list_consent_revocations(
    const std::optional<base::Instant>& since) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_consent_revocations", [&] {
    if (since) {
      return client->exec(kCandidates + " AND asserted_at >= $1 ORDER BY asserted_at DESC",
                          {*since});
    }
    return client->exec(kCandidates + " ORDER BY asserted_at DESC");
  });
  std::vector<records::Attestation> rows = collect_rows(result, decode_attestation_row);
  federation::rules::keep_consent_revocations(rows, since);
  return rows;
}

}  // namespace fenra::store::postgres
