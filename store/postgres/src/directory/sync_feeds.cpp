// PostgresDirectory: the signed record feeds of key records and revocations, paged by this
// node's serve position and a tie-break key. Positions are this node's admission instants,
// never a producer's signed instant, so a record signed long ago but admitted late still
// reaches every consumer whose cursor had passed its signed time.

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/feed_paging.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kKeyRecordsSince =
    "SELECT *, GREATEST(admitted_at, mutated_at) AS _pos FROM fenralens.federation_keys WHERE "
    "($1::timestamptz IS NULL OR (GREATEST(admitted_at, mutated_at), key_id COLLATE \"C\") > ($1, "
    "$2)) ORDER BY GREATEST(admitted_at, mutated_at) ASC, key_id COLLATE \"C\" ASC LIMIT $3";

constexpr std::string_view kRevocationsSince =
    "SELECT revocation_id::text, revoked_key_id, revoking_key_id, reason, revoked_at, "
    "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, "
    "revoked_after, persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw FROM "
    "fenralens.federation_revocations WHERE ($1::timestamptz IS NULL OR (admitted_at, "
    "revocation_id COLLATE \"C\") > ($1, $2)) ORDER BY admitted_at ASC, revocation_id "
    "COLLATE \"C\" ASC LIMIT $3";

// A row's serve position; `prefix` words a failure.
base::Instant position(const PgResult& result, int row, std::string_view column,
                       std::string_view prefix) {
  try {
    return result.instant(row, column);
  } catch (const PgError& error) {
    throw FederationError::backend(std::string(prefix) + error.what());
  }
}

}  // namespace

std::vector<records::ServedKeyRecord> PostgresDirectory::list_signed_key_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(
      *backend_, "list_signed_key_records_since", kKeyRecordsSince, one_key_cursor(since, limit),
      [](const PgResult& result, int row) {
        const base::Instant admitted_at =
            position(result, row, "_pos", "list_signed_key_records_since: admitted_at: ");
        return records::ServedKeyRecord{decode_key_record_row(result, row), admitted_at};
      });
}

std::vector<records::ServedRevocation> PostgresDirectory::list_signed_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(
      *backend_, "list_signed_revocations_since", kRevocationsSince, one_key_cursor(since, limit),
      [](const PgResult& result, int row) {
        const base::Instant admitted_at = position(result, row, "admitted_at", "admitted_at: ");
        return records::ServedRevocation{decode_revocation_row(result, row), admitted_at};
      });
}

}  // namespace fenra::store::postgres
