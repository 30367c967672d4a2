// Attestation expiry and the general purge on PostgreSQL: the expiry listing, the purge of what
// was derived from one attestation and the delete of the row itself. None opens a transaction:
// the three deletes of the projection purge are independent statements (a failure leaves the
// earlier ones done; running it again completes it), and the general purge classifies the row it
// read before deleting by id.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/federation/rules/attestation_purge.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kExpiredIds =
    "SELECT attestation_id FROM fenralens.federation_attestations WHERE expires_at IS NOT NULL "
    "AND expires_at < $1 AND attestation_type NOT IN ('supersedes', 'withdraws', 'recants', "
    "'delegates_to') ORDER BY expires_at, attestation_id COLLATE \"C\" LIMIT $2 OFFSET $3";
constexpr std::string_view kDeleteWireEntry =
    "DELETE FROM fenralens.signed_wire_index WHERE kind = 'Attestation' AND record_key = $1";
constexpr std::string_view kDeleteConsentPeers =
    "DELETE FROM fenralens.consent_peer_set WHERE source_attestation_id = $1";
constexpr std::string_view kDeleteRenditions =
    "DELETE FROM fenralens.blob_renditions WHERE source_attestation_id = $1";
constexpr std::string_view kDeleteAttestation =
    "DELETE FROM fenralens.federation_attestations WHERE attestation_id = $1";

}  // namespace

std::vector<std::string> PostgresDirectory::list_expired_attestation_ids(
    const base::Instant& now, std::uint32_t limit, std::uint32_t offset) const {
  PgPool::Client client = client_once(*backend_, "list_expired_attestation_ids pool");
  const PgResult rows = run_labelled("list_expired_attestation_ids", [&] {
    return client->exec(kExpiredIds, {now, static_cast<std::int64_t>(limit),
                                      static_cast<std::int64_t>(offset)});
  });
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    try {
      ids.push_back(rows.text(row, 0));
    } catch (const PgError& error) {
      throw FederationError::backend(std::string("decode expired id: ") + error.what());
    }
  }
  return ids;
}

void PostgresDirectory::purge_attestation_projections(std::string_view attestation_id) const {
  const std::string record_key = store::wire_record_key({{"attestation_id", attestation_id}});
  PgPool::Client client = client_once(*backend_, "purge_attestation_projections pool");
  run_labelled("purge wire index", [&] { return client->exec(kDeleteWireEntry, {record_key}); });
  run_labelled("purge consent_peer_set",
               [&] { return client->exec(kDeleteConsentPeers, {attestation_id}); });
  run_labelled("purge blob_renditions",
               [&] { return client->exec(kDeleteRenditions, {attestation_id}); });
}

bool PostgresDirectory::purge_attestation_v31(std::string_view attestation_id) const {
  const std::optional<records::Attestation> row = get_attestation(attestation_id);
  if (row) federation::rules::check_attestation_purgeable(*row);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("purge_attestation_v31", [&] {
    return client->exec(kDeleteAttestation, {attestation_id});
  });
  return result.affected() > 0;
}

}  // namespace fenra::store::postgres
