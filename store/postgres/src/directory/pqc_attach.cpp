// PostgresDirectory: the post-quantum attach of hybrid-pending attestations and revocations, and
// the federation-tier attestation feed the attach moves a completed row to the head of.
//
// An attach reads the row on one pooled client, computes the completed row and its hash in the
// calling thread, then runs one guarded update. Nothing holds the row in between: the update
// matches only while pqc_completed_at is NULL, so of two attaches of one row exactly one changes
// it and the other is refused as the concurrent completion it lost to. The signature is stored
// as offered; nothing here verifies it.

#include "fenra/store/common/pqc_attach.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/feed_paging.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

const std::string kAttestationById = "SELECT " + std::string(kAttestationColumns) +
                                     " FROM fenralens.federation_attestations WHERE "
                                     "attestation_id::text = $1";
const std::string kRevocationById = "SELECT " + std::string(kRevocationColumns) +
                                    " FROM fenralens.federation_revocations WHERE "
                                    "revocation_id::text = $1";
constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";
constexpr std::string_view kCompleteAttestation =
    "UPDATE fenralens.federation_attestations SET scrub_signature_pqc = $1, pqc_completed_at = "
    "$2, persist_row_hash = $3, admitted_at = $5 WHERE attestation_id::text = $4 AND "
    "pqc_completed_at IS NULL";
constexpr std::string_view kCompleteRevocation =
    "UPDATE fenralens.federation_revocations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
    "persist_row_hash = $3 WHERE revocation_id::text = $4 AND pqc_completed_at IS NULL";
// A row stored before admission instants were kept counts at its promotion, else its assertion.
const std::string kAttestationsSince =
    "SELECT " + std::string(kAttestationColumns) +
    ", COALESCE(admitted_at, promoted_at, asserted_at) AS _pos FROM "
    "fenralens.federation_attestations WHERE tier = 'federation' AND ($1::timestamptz IS NULL OR "
    "(COALESCE(admitted_at, promoted_at, asserted_at), attestation_id::text) > ($1, $2)) ORDER "
    "BY COALESCE(admitted_at, promoted_at, asserted_at) ASC, attestation_id::text ASC LIMIT $3";

// The current instant cut to the microseconds a timestamptz keeps, so the row hash computed
// here is the hash of the row as it reads back.
base::Instant stored_now() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

template <typename Row, typename Decode>
std::optional<Row> attach_lookup(const PostgresBackend& backend, const std::string& sql,
                                 const std::string& id, Decode decode) {
  PgPool::Client client = take_client(backend);
  try {
    const PgResult result = client->exec(sql, {id});
    if (result.rows() == 0) return std::nullopt;
    return decode(result, 0);
  } catch (const PgError& error) {
    throw FederationError::backend(std::string("attach lookup: ") + error.what());
  }
}

}  // namespace

void PostgresDirectory::attach_attestation_pqc_signature(
    std::string_view attestation_id, std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  const base::Instant completed_at = stored_now();
  const records::Attestation row = store::complete_pending_row(
      attach_lookup<records::Attestation>(*backend_, kAttestationById, id, decode_attestation_row),
      "federation_attestations", id, scrub_signature_pqc, completed_at,
      &codecs::attestation_row_hash);

  std::int64_t changed = 0;
  {
    PgPool::Client client = take_client(*backend_);
    // Past every serve position already in the table, so peers paging the feed pick the
    // completed row up again.
    const base::Instant position = next_serve_position(*client, kGreatestAttestationPosition,
                                                       "attach_attestation_pqc_signature");
    run_labelled("attach_attestation_pqc_signature", [&] {
      changed = client
                    ->exec(kCompleteAttestation, {std::string(scrub_signature_pqc), completed_at,
                                                  row.persist_row_hash, id, position})
                    .affected();
    });
  }
  if (changed == 0) {
    throw FederationError::conflict("federation_attestations row " + id +
                                    " was concurrently completed");
  }
  // After the durable update; a failure is logged there and never undoes the attach.
  upsert_signed_wire_index("Attestation", store::wire_record_key({{"attestation_id", id}}));
}

void PostgresDirectory::attach_revocation_pqc_signature(
    std::string_view revocation_id, std::string_view scrub_signature_pqc) const {
  const std::string id(revocation_id);
  const base::Instant completed_at = stored_now();
  const records::Revocation row = store::complete_pending_row(
      attach_lookup<records::Revocation>(*backend_, kRevocationById, id, decode_revocation_row),
      "federation_revocations", id, scrub_signature_pqc, completed_at,
      &codecs::revocation_row_hash);

  // A completed revocation keeps its serve position and its wire index entry.
  std::int64_t changed = 0;
  PgPool::Client client = take_client(*backend_);
  run_labelled("attach_revocation_pqc_signature", [&] {
    changed = client
                  ->exec(kCompleteRevocation,
                         {std::string(scrub_signature_pqc), completed_at, row.persist_row_hash, id})
                  .affected();
  });
  if (changed == 0) {
    throw FederationError::conflict("federation_revocations row " + id +
                                    " was concurrently completed");
  }
}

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
