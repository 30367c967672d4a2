// PostgresDirectory: the federation-tier attestation feed, paged by admission instant. A
// post-quantum attach moves the completed row's admission instant forward, so the feed serves it
// again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/feed_paging.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;


// A row stored before admission instants were kept counts at its promotion, else its assertion.
const std::string kAttestationsSince =
    "SELECT " + std::string(kAttestationColumns) +
    ", COALESCE(admitted_at, promoted_at, asserted_at) AS _pos FROM "
    "fenralens.federation_attestations WHERE tier = 'federation' AND ($1::timestamptz IS NULL OR "
    "(COALESCE(admitted_at, promoted_at, asserted_at), attestation_id COLLATE \"C\") > ($1, $2)) "
    "ORDER BY COALESCE(admitted_at, promoted_at, asserted_at) ASC, attestation_id COLLATE \"C\" "
    "ASC LIMIT $3";

}  // namespace

std::vector<records::ServedAttestation> PostgresDirectory::list_attestations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(
      *backend_, "list_attestations_since", kAttestationsSince, one_key_cursor(since, limit),
      [](const PgResult& result, int row) {
        base::Instant position;
        try {
          position = result.instant(row, "_pos");
        } catch (const PgError& error) {
          throw FederationError::backend(std::string("list_attestations_since: admitted_at: ") +
                                         error.what());
        }
        return records::ServedAttestation{decode_attestation_row(result, row), position};
      });
}

}  // namespace fenra::store::postgres
