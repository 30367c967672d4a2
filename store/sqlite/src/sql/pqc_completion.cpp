/*
 * Finds rows that still lack their post-quantum half and fills that half in. The batch reads share
 * pending_rows, which differs per table only in the SQL and the column names passed to it. Each
 * completion is one guarded update whose row count tells the caller whether it took effect. For
 * keys and attestations a new serve position is read first and written by the same update.
 */
#include "sql/pqc_completion.hpp"

#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// Only pqc_completed_at decides here, the same condition that guards kCompleteKey. A key row that
// has a scrub_signature_pqc but no completion time is therefore still listed and can still be
// completed.
constexpr std::string_view kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys WHERE "
    "pqc_completed_at IS NULL ORDER BY valid_from ASC LIMIT ?1";
// Stricter than the key query: a revocation that already holds a post-quantum signature is left
// out even without a completion time. kCompleteRevocation has the same two conditions, so a listed
// row is one the update can match.
constexpr std::string_view kPendingRevocations =
    "SELECT revocation_id, revocation_envelope, scrub_signature_classical FROM "
    "federation_revocations WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL ORDER BY "
    "revoked_at ASC LIMIT ?1";

// The placeholder numbers do not follow the text: mutated_at is ?6 and key_id is ?5. Values are
// bound by number, so the key id goes fifth and the position sixth.
constexpr std::string_view kCompleteKey =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, "
    "pqc_completed_at = ?3, persist_row_hash = ?4, mutated_at = ?6 WHERE key_id = ?5 AND "
    "pqc_completed_at IS NULL";
// As in the key update, the position is numbered last: admitted_at is ?5 although it stands before
// attestation_id, ?4.
constexpr std::string_view kCompleteAttestation =
    "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, "
    "persist_row_hash = ?3, admitted_at = ?5 WHERE attestation_id = ?4 AND pqc_completed_at IS "
    "NULL AND scrub_signature_pqc IS NULL";
constexpr std::string_view kCompleteRevocation =
    "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, "
    "persist_row_hash = ?3 WHERE revocation_id = ?4 AND pqc_completed_at IS NULL AND "
    "scrub_signature_pqc IS NULL";


// The id, envelope and classical signature columns, read by name, all required text.
std::vector<StoredPendingRow> pending_rows(Connection& connection, std::string_view sql,
                                           std::string_view id_column,
                                           std::string_view envelope_column, std::int64_t limit) {
  Statement statement = prepare_with_parameters(connection, sql, 1);
  statement.bind(1, limit);
  std::vector<StoredPendingRow> rows;
  while (statement.step()) {
    const RowReader reader(statement);
    // Columns are looked up by name, so `id_column` and `envelope_column` must be names the given
    // SQL selects.
    rows.push_back({reader.text(id_column), reader.text(envelope_column),
                    reader.text("scrub_signature_classical")});
  }
  return rows;
}

}  // namespace

std::vector<StoredPendingRow> select_hybrid_pending_keys(Connection& connection,
                                                         std::int64_t limit) {
  return pending_rows(connection, kPendingKeys, "key_id", "registration_envelope", limit);
}

std::vector<StoredPendingRow> select_hybrid_pending_revocations(Connection& connection,
                                                                std::int64_t limit) {
  return pending_rows(connection, kPendingRevocations, "revocation_id", "revocation_envelope",
                      limit);
}

bool complete_key_pqc(Connection& writer, std::string_view key_id,
                      std::string_view pubkey_ml_dsa_65_base64,
                      std::string_view scrub_signature_pqc, const PqcCompletion& completion) {
  // The position is read before the guard is tested. When the update then matches no row, the
  // position is not stored anywhere, and the next caller can receive it again.
  const base::Instant position = next_key_serve_position(writer);
  Statement statement = prepare_with_parameters(writer, kCompleteKey, 6);
  statement.bind_all(pubkey_ml_dsa_65_base64, scrub_signature_pqc,
                     key_row_instant_text(completion.completed_at), completion.persist_row_hash,
                     key_id, key_row_instant_text(position));
  statement.run();
  // Zero changed rows means the WHERE clause matched nothing, either because the key is unknown or
  // because it was completed earlier; the two cases are not told apart.
  return writer.changes() > 0;
}

bool complete_attestation_pqc(Connection& writer, std::string_view attestation_id,
                              std::string_view scrub_signature_pqc,
                              const PqcCompletion& completion) {
  // The expression kAttestationServePosition picks what counts as a row's position, and the new
  // one is derived from the table's maximum of it.
  const base::Instant position =
      select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
  Statement statement = prepare_with_parameters(writer, kCompleteAttestation, 5);
  statement.bind_all(scrub_signature_pqc, stored_instant_text(completion.completed_at),
                     completion.persist_row_hash, attestation_id, stored_instant_text(position));
  statement.run();
  return writer.changes() > 0;
}

bool complete_revocation_pqc(Connection& writer, std::string_view revocation_id,
                             std::string_view scrub_signature_pqc,
                             const PqcCompletion& completion) {
  Statement statement = prepare_with_parameters(writer, kCompleteRevocation, 4);
  statement.bind_all(scrub_signature_pqc, stored_instant_text(completion.completed_at),
                     completion.persist_row_hash, revocation_id);
  statement.run();
  return writer.changes() > 0;
}

}  // namespace fenra::store::sqlite
