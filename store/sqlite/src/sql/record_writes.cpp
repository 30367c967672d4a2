/*
 * Binds already validated records to four single-statement writes and words two conversion
 * failures as backend errors. The writes differ in how they treat a row that already exists: the
 * family update rewrites it, the revocation insert fails on it, the active halt replaces it, and
 * the hard-case event leaves it alone. Optional instants pass through stored_text so that an
 * absent one stays absent in the table.
 */
#include "sql/record_writes.hpp"

#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kUpdateFamilyAuthority =
    "UPDATE federation_families SET authority_key_id = ?2, scrub_signature_classical = ?3, "
    "scrub_signature_pqc = ?4, admitted_at = ?5, supersede_proof = ?6, cosignatures = ?7 WHERE "
    "family_key_id = ?1";
// There is no conflict clause, unlike in the two inserts below, so a repeated revocation_id
// surfaces as an error and is not silently dropped.
constexpr std::string_view kInsertRevocation =
    "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
    "revoked_at, effective_at, revocation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, revoked_after, persist_row_hash, admitted_at, "
    "revoked_key_sha256_ed25519_raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18)";
// One row is kept per family. With halt A stored, a call for the same family with halt B leaves a
// single row holding B and its set_at; `excluded` names the values of the refused insert.
constexpr std::string_view kSetActiveHalt =
    "INSERT INTO accord_active_halt (family_key_id, active_halt_id, set_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(family_key_id) DO UPDATE SET active_halt_id = excluded.active_halt_id, set_at = "
    "excluded.set_at";
// Recording the same event_id twice is harmless, which lets a caller repeat the call. A second
// event with different detail under that id is dropped without an error.
constexpr std::string_view kInsertHardCaseEvent =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
    "emitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING";

// Keeps absence distinct from a value: an empty instant yields nullopt, not an empty text, so it
// cannot sort or compare as a date.
std::optional<std::string> stored_text(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return stored_instant_text(*instant);
}

}  // namespace

void update_family_authority(Connection& writer, const FamilyAuthorityUpdate& update) {
  // Moving admitted_at forward makes the changed family look newly admitted to readers that order
  // by it. A family without an admitted_at counts by its founded_at. The maximum must be read
  // under the same writer hold as the update.
  const base::Instant admitted_at =
      select_max_timestamp(writer, "federation_families", "COALESCE(admitted_at, founded_at)");
  Statement statement = prepare_with_parameters(writer, kUpdateFamilyAuthority, 7);
  statement.bind(1, update.family_key_id)
      .bind(2, update.authority_key_id)
      .bind(3, update.scrub_signature_classical)
      .bind(4, update.scrub_signature_pqc)
      .bind(5, stored_instant_text(admitted_at))
      .bind(6, update.supersede_proof)
      .bind(7, update.cosignatures);
  statement.run();
}

void insert_revocation_row(Connection& writer, const records::Revocation& revocation,
                           std::string_view envelope_text,
                           std::span<const std::uint8_t> original_content_hash,
                           base::Instant admitted_at) {
  // Eighteen placeholders, numbered in column order. The content hash is bound as a blob because
  // it arrives as raw bytes, while the subject digest in ?18 is bound directly from the record.
  Statement statement = prepare_with_parameters(writer, kInsertRevocation, 18);
  statement.bind(1, revocation.revocation_id)
      .bind(2, revocation.revoked_key_id)
      .bind(3, revocation.revoking_key_id)
      .bind(4, revocation.reason)
      .bind(5, stored_instant_text(revocation.revoked_at))
      .bind(6, stored_instant_text(revocation.effective_at))
      .bind(7, envelope_text)
      .bind_blob(8, original_content_hash)
      .bind(9, revocation.scrub_signature_classical)
      .bind(10, revocation.scrub_signature_pqc)
      .bind(11, revocation.scrub_key_id)
      .bind(12, stored_instant_text(revocation.scrub_timestamp))
      .bind(13, stored_text(revocation.pqc_completed_at))
      .bind(14, revocation.observed_region)
      .bind(15, stored_text(revocation.revoked_after))
      .bind(16, revocation.persist_row_hash)
      .bind(17, stored_instant_text(admitted_at))
      .bind(18, revocation.revoked_key_sha256_ed25519_raw);
  statement.run();
}

void set_active_halt_row(Connection& writer, std::string_view family_key_id,
                         std::string_view active_halt_id, std::string_view set_at) {
  Statement statement = prepare_with_parameters(writer, kSetActiveHalt, 3);
  // The set_at text is not converted to the stored instant form here, so the caller must supply it
  // in the form its readers expect.
  statement.bind_all(family_key_id, active_halt_id, set_at);
  statement.run();
}

// The detail comes from `detail_text` and not from the event, so the caller must serialize the
// detail of this same event.
void insert_hard_case_event(Connection& writer, const records::HardCaseEvent& event,
                            std::string_view detail_text) {
  Statement statement = prepare_with_parameters(writer, kInsertHardCaseEvent, 6);
  statement.bind(1, event.event_id)
      .bind(2, event.kind)
      .bind(3, event.target_key_id)
      .bind(4, event.subject_key_id)
      .bind(5, detail_text)
      .bind(6, stored_instant_text(event.emitted_at));
  statement.run();
}

// Only builds the error and returns it; throwing is left to the caller. The same holds for
// envelope_serialize_error.
records::FederationError content_hash_hex_error(const base::EncodingError& error) {
  return records::FederationError::backend(std::string("original_content_hash hex decode: ") +
                                           error.what());
}

records::FederationError envelope_serialize_error(const std::exception& error) {
  return records::FederationError::backend(std::string("envelope serialize: ") + error.what());
}

}  // namespace fenra::store::sqlite
