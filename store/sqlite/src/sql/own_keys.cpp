/*
 * Stores the node's own key record in federation_keys, once as a fresh row and later as a guarded
 * replacement. Both functions first turn the record into column values with
 * encode_key_record_columns, so a record that fails to encode throws before either statement runs.
 * The insert has its SQL here, while the replacement passes its columns to
 * update_adopted_key_record.
 */
#include "sql/own_keys.hpp"

#include <string_view>

#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/sql/key_writes.hpp"

namespace fenra::store::sqlite {

namespace {

// The conflict clause names key_id alone, so a breach of another constraint still raises an error
// instead of being skipped. The binds below must keep the order of the column list.
constexpr std::string_view kInsertSelfKeyRow =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
    "algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence, "
    "consent_role, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20) ON CONFLICT (key_id) DO NOTHING";

}  // namespace

std::int64_t insert_self_key_row(Connection& writer, const records::KeyRecord& record,
                                 base::Instant admitted_at) {
  // Encoding decodes the content hash: a bad one fails here, before the statement.
  const KeyRecordColumns c = encode_key_record_columns(record);
  Statement insert = writer.prepare(kInsertSelfKeyRow);
  insert.bind(1, record.key_id)
      .bind(2, record.pubkey_ed25519_base64)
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
      .bind(19, record.consent_role.value_or("unregistered"))
      .bind(20, key_row_instant_text(admitted_at));
  insert.run();
  // The count belongs to the latest write on this connection, so it is read straight after the
  // insert: 1 for a new row, 0 when the conflict clause skipped it.
  return writer.changes();
}

std::int64_t update_self_key_row(Connection& writer, const records::KeyRecord& record) {
  const KeyRecordColumns columns = encode_key_record_columns(record);
  return update_adopted_key_record(writer, record.key_id, record.pubkey_ed25519_base64, columns)
             ? 1
             : 0;
}

}  // namespace fenra::store::sqlite
