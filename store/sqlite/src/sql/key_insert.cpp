/*
 * Writes one complete row to federation_keys from values the caller has already put in column
 * form. Most come from the KeyRecordColumns argument; the key id, the Ed25519 key, the consent
 * role, the additional scrubs and the admission time are passed separately.
 */
#include "fenra/store/sqlite/sql/key_insert.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"

namespace fenra::store::sqlite {

namespace {

// Column order, placeholder number and bind call must agree: original_content_hash is the tenth
// column, hence ?10 and bind 10. There is no conflict clause, so a row that breaks a table
// constraint makes the statement fail and does not replace the existing one.
constexpr std::string_view kInsertKeyRecord =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
    "algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence, "
    "consent_role, additional_scrubs, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

}  // namespace

void insert_key_record(Connection& writer, std::string_view key_id,
                       std::string_view pubkey_ed25519_base64, const KeyRecordColumns& c,
                       std::string_view consent_role, std::string_view additional_scrubs,
                       base::Instant admitted_at) {
  // No transaction is opened here, so the insert joins whatever transaction the caller holds on
  // the writer.
  Statement insert = writer.prepare(kInsertKeyRecord);
  insert.bind(1, key_id)
      .bind(2, pubkey_ed25519_base64)
      .bind(3, c.pubkey_ml_dsa_65_base64)
      .bind(4, c.algorithm)
      .bind(5, c.identity_type)
      .bind(6, c.identity_ref)
      .bind(7, c.valid_from)
      .bind(8, c.valid_until)
      .bind(9, c.registration_envelope)
      .bind_blob(10, c.original_content_hash)
      .bind(11, c.scrub_signature_classical)
      .bind(12, c.scrub_signature_pqc)
      .bind(13, c.scrub_key_id)
      .bind(14, c.scrub_timestamp)
      .bind(15, c.pqc_completed_at)
      .bind(16, c.persist_row_hash)
      .bind(17, c.roles)
      .bind(18, c.attestation_evidence)
      .bind(19, consent_role)
      .bind(20, additional_scrubs)
      .bind(21, key_row_instant_text(admitted_at));
  insert.run();
}

}  // namespace fenra::store::sqlite
