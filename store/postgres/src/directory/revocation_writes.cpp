// PostgresDirectory: the signed writes of key revocations and identity occurrence revocations,
// and the signed occurrence revocations of one identity. Settlement and admission run on the
// calling thread; each write then takes one pooled client.
//
// A key revocation reads the subject's latest scrub instant (the anti-rollback latch) and the
// serve position and inserts in one transaction holding the subject's advisory lock, so two
// concurrent writers of one subject cannot both pass the latch. An occurrence revocation's insert
// and the retirement of the occurrence's unsigned Reticulum route are one transaction: a failure of
// either, a lost connection included, leaves neither.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/insert_error.hpp"
#include "directory/occurrence_rows.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/occurrence_revocation_write.hpp"
#include "fenra/store/common/revocation_write.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kLockSubject =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_revocations:' || $1, 0))";
constexpr std::string_view kLatestScrub =
    "SELECT scrub_timestamp FROM fenralens.federation_revocations WHERE "
    "revoked_key_sha256_ed25519_raw = $1 ORDER BY scrub_timestamp DESC LIMIT 1";
constexpr std::string_view kGreatestRevocation =
    "SELECT MAX(admitted_at) FROM fenralens.federation_revocations";
constexpr std::string_view kInsertRevocation =
    "INSERT INTO fenralens.federation_revocations (revocation_id, revoked_key_id, "
    "revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, revoked_after, persist_row_hash, "
    "admitted_at, revoked_key_sha256_ed25519_raw) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12, $13, $14, $15, $16, $17, $18)";

constexpr std::string_view kGreatestOccurrenceRevocation =
    "SELECT MAX(admitted_at) FROM fenralens.federation_identity_occurrence_revocations";
constexpr std::string_view kGreatestRoute =
    "SELECT MAX(admitted_at) FROM fenralens.transport_destinations";
constexpr std::string_view kInsertOccurrenceRevocation =
    "INSERT INTO fenralens.federation_identity_occurrence_revocations (identity_key_id, "
    "occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash, "
    "attesting_key_id, signed_envelope, signature, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11)";
constexpr std::string_view kRetireRoute =
    "UPDATE fenralens.transport_destinations SET retired_at = $1, admitted_at = $4 WHERE "
    "occurrence_key_id = $2 AND transport_kind = $3 AND signature IS NULL AND retired_at IS NULL";

constexpr std::string_view kSignedOccurrenceRevocationsFor =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash, attesting_key_id, signed_envelope, signature FROM "
    "fenralens.federation_identity_occurrence_revocations WHERE identity_key_id = $1 AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY occurrence_key_id COLLATE \"C\" ASC";

}  // namespace

void PostgresDirectory::put_revocation(const records::SignedRevocation& revocation) const {
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  std::optional<records::Revocation> admitted =
      admit_offered_revocation(*this, revocation, gate.get(), base::Instant::now());
  if (!admitted) return;
  records::Revocation& row = *admitted;
  // The content hash passed its shape check at admission.
  const std::vector<std::uint8_t> content_hash = base::hex_decode(row.original_content_hash);
  std::string envelope_text;
  try {
    envelope_text = base::json::write_compact(row.revocation_envelope);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("revocation_envelope encode: ") + error.what());
  }
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    // The subject's lock is held from the latch read to the commit of the insert, so the scrub
    // instants of one subject strictly increase whatever the number of writers and processes.
    PgTransaction transaction(connection);
    run_labelled("anti-rollback lookup",
                 [&] { connection.exec(kLockSubject, {row.revoked_key_sha256_ed25519_raw}); });
    const PgResult latest = run_labelled("anti-rollback lookup", [&] {
      return connection.exec(kLatestScrub, {row.revoked_key_sha256_ed25519_raw});
    });
    std::optional<base::Instant> held;
    if (latest.rows() > 0) held = read_column(latest, 0, "scrub_timestamp", &PgResult::instant);
    finish_revocation_row(row, held);
    const base::Instant admitted_at =
        next_serve_position(connection, kGreatestRevocation, "last admitted_at");
    try {
      connection.exec(
          kInsertRevocation,
          {row.revocation_id, row.revoked_key_id, row.revoking_key_id, row.reason, row.revoked_at,
           row.effective_at, envelope_text,
           PgParam::bytes(std::span<const std::uint8_t>(content_hash)),
           row.scrub_signature_classical, row.scrub_signature_pqc, row.scrub_key_id,
           row.scrub_timestamp, row.pqc_completed_at, row.observed_region, row.revoked_after,
           row.persist_row_hash, admitted_at, row.revoked_key_sha256_ed25519_raw});
    } catch (const PgError& error) {
      map_insert_error(kRevocationLabel, error);
    }
    transaction.commit("commit revocation");
  }
  // Best effort: the index logs and absorbs its own failures.
  upsert_signed_wire_index("Revocation", revocation_record_key(row));
}

void PostgresDirectory::put_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& revocation) const {
  const std::optional<SignedOccurrenceRevocationWrite> admitted =
      admit_offered_occurrence_revocation(*this, revocation);
  if (!admitted) return;
  const records::IdentityOccurrenceRevocation& row = admitted->row;
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    PgTransaction transaction(connection);
    const base::Instant admitted_at =
        next_serve_position(connection, kGreatestOccurrenceRevocation,
                            "last federation_identity_occurrence_revocations serve position");
    try {
      connection.exec(
          kInsertOccurrenceRevocation,
          {row.identity_key_id, row.occurrence_key_id, row.revoked_at, row.effective_at, row.reason,
           admitted->witness_set_json, row.persist_row_hash, admitted->attesting_key_id,
           admitted->signed_envelope_json, admitted->signature_json, admitted_at});
    } catch (const PgError& error) {
      map_insert_error(kOccurrenceRevocationLabel, error);
    }
    const base::Instant route_at = next_serve_position(
        connection, kGreatestRoute, "last transport_destinations serve position");
    try {
      connection.exec(kRetireRoute, {row.revoked_at, row.occurrence_key_id,
                                     std::string(kRetiredRouteKind), route_at});
    } catch (const PgError& error) {
      map_insert_error(kOccurrenceRevocationLabel, error);
    }
    transaction.commit("commit identity_occurrence_revocation");
  }
  upsert_signed_wire_index("IdentityOccurrenceRevocation", occurrence_revocation_record_key(row));
}

std::vector<records::SignedIdentityOccurrenceRevocation>
PostgresDirectory::list_signed_identity_occurrence_revocations_for(
    std::string_view identity_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_signed_identity_occurrence_revocations_for", [&] {
    return client->exec(kSignedOccurrenceRevocationsFor, {std::string(identity_key_id)});
  });
  return collect_rows(result, signed_identity_occurrence_revocation_row);
}

}  // namespace fenra::store::postgres
