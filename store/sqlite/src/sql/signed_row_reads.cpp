/*
 * Fetches one signed row by its id. Each function binds the id to a select with one parameter and
 * steps once; no row gives none, otherwise the row goes to its decoder or is handed out undecoded.
 * Both attestation reads use the same select, so a statement from step_attestation_by_id carries
 * the columns that decode_attestation_row is given in the decoding read.
 */
#include "sql/signed_row_reads.hpp"

#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kAttestationById =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, additional_scrubs FROM federation_attestations WHERE attestation_id = ?1";

// The revocation feed passes its rows to the same decoder, so a change to these columns has to be
// made in that select too.
constexpr std::string_view kRevocationById =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, revoked_after, "
    "persist_row_hash, revoked_key_sha256_ed25519_raw FROM federation_revocations WHERE "
    "revocation_id = ?1";

}  // namespace

std::optional<records::Attestation> select_attestation_by_id(Connection& connection,
                                                             std::string_view attestation_id) {
  Statement statement = prepare_with_parameters(connection, kAttestationById, 1);
  statement.bind(1, attestation_id);
  if (!statement.step()) return std::nullopt;
  return decode_attestation_row(statement);
}

std::optional<Statement> step_attestation_by_id(Connection& connection,
                                                std::string_view attestation_id) {
  Statement statement = prepare_with_parameters(connection, kAttestationById, 1);
  statement.bind(1, attestation_id);
  if (!statement.step()) return std::nullopt;
  // The statement is moved out still standing on its row. Decode it before stepping it again, and
  // do not keep it longer than needed: SQLite holds the read open until the statement is reset or
  // finalized.
  return statement;
}

std::optional<records::Revocation> select_revocation_by_id(Connection& connection,
                                                           std::string_view revocation_id) {
  Statement statement = prepare_with_parameters(connection, kRevocationById, 1);
  statement.bind(1, revocation_id);
  if (!statement.step()) return std::nullopt;
  return decode_revocation_row(statement);
}

}  // namespace fenra::store::sqlite
