/*
 * Rewrites rows already in federation_keys and never inserts one there. encode_key_record_columns
 * turns a record into column values, and each update function binds them to an UPDATE whose WHERE
 * clause restates the condition for the change, so a row that does not meet it stays untouched and
 * shows up as zero changes. Each function takes an instant from next_key_serve_position and writes
 * it to mutated_at. A rebind also copies the outgoing registration to the history table, with both
 * steps in one transaction.
 */
#include "fenra/store/sqlite/sql/key_writes.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"

namespace fenra::store::sqlite {

namespace {

// The text ends in a comma, so each statement must go on with at least one assignment of its own,
// and its own parameters start at ?18. The Ed25519 key is not assigned here: the statements match
// on it instead, so no rewrite can change it.
#define FENRA_KEY_REWRITE_SET                                                                     \
  "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?2, algorithm = ?3, identity_type = ?4, " \
  "identity_ref = ?5, valid_from = ?6, valid_until = ?7, registration_envelope = ?8, "            \
  "original_content_hash = ?9, scrub_signature_classical = ?10, scrub_signature_pqc = ?11, "      \
  "scrub_key_id = ?12, scrub_timestamp = ?13, pqc_completed_at = ?14, persist_row_hash = ?15, "   \
  "roles = ?16, attestation_evidence = ?17, "

// Matches only while the stored row names itself as scrub_key_id. SQLite tests the WHERE clause on
// the old values, so ?12 may bring in another key's id; once it has, this update no longer matches
// the row.
constexpr std::string_view kAdoptUpdate = FENRA_KEY_REWRITE_SET
    "mutated_at = ?19 WHERE key_id = ?1 AND scrub_key_id = key_id AND pubkey_ed25519_base64 = ?18";
// The opposite case to adoption: the stored scrub_key_id must differ from key_id. The hash test
// makes this a compare-and-swap: if the caller read H1 and another write has since stored H2, no
// row matches. The stamp moves to ?20 because ?19 holds that hash.
constexpr std::string_view kSupersedeUpdate = FENRA_KEY_REWRITE_SET
    "mutated_at = ?20 WHERE key_id = ?1 AND pubkey_ed25519_base64 = ?18 AND scrub_key_id != "
    "key_id AND persist_row_hash = ?19";
// The co-scrubs are rewritten too: they sign the statement being replaced.
constexpr std::string_view kReanchorUpdate = FENRA_KEY_REWRITE_SET
    "additional_scrubs = ?20, mutated_at = ?19 WHERE key_id = ?1 AND pubkey_ed25519_base64 = ?18";

#undef FENRA_KEY_REWRITE_SET

// Copies the outgoing values from the table itself, so it must run before kRebindUpdate overwrites
// them. ?4 is the new row's hash, which ties the history entry to its successor.
constexpr std::string_view kRebindHistory =
    "INSERT INTO federation_key_registration_history (key_id, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, replaced_at, replaced_by_hash) SELECT key_id, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, ?3, ?4 FROM federation_keys WHERE key_id = ?1 AND persist_row_hash = ?2";
// Replaces the envelope, its hash, signatures and times only; algorithm, identity, validity, roles
// and evidence stay as stored. scrub_key_id needs no assignment because the WHERE clause requires
// it to equal key_id.
constexpr std::string_view kRebindUpdate =
    "UPDATE federation_keys SET registration_envelope = ?2, original_content_hash = ?3, "
    "scrub_signature_classical = ?4, scrub_signature_pqc = ?5, scrub_timestamp = ?6, "
    "pqc_completed_at = ?7, persist_row_hash = ?8, mutated_at = ?9 WHERE key_id = ?1 AND "
    "scrub_key_id = key_id AND pubkey_ed25519_base64 = ?10 AND persist_row_hash = ?11";

std::optional<std::string> optional_instant_text(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return key_row_instant_text(*instant);
}

// ?1 and ?2..?17.
void bind_rewrite(Statement& statement, std::string_view key_id, const KeyRecordColumns& c) {
  // The positions must follow the placeholders of the shared SET list. Parameters from ?18 on are
  // left to the caller, since their meaning differs between statements.
  statement.bind(1, key_id)
      .bind(2, c.pubkey_ml_dsa_65_base64)
      .bind(3, c.algorithm)
      .bind(4, c.identity_type)
      .bind(5, c.identity_ref)
      .bind(6, c.valid_from)
      .bind(7, c.valid_until)
      .bind(8, c.registration_envelope)
      .bind_blob(9, c.original_content_hash)
      .bind(10, c.scrub_signature_classical)
      .bind(11, c.scrub_signature_pqc)
      .bind(12, c.scrub_key_id)
      .bind(13, c.scrub_timestamp)
      .bind(14, c.pqc_completed_at)
      .bind(15, c.persist_row_hash)
      .bind(16, c.roles)
      .bind(17, c.attestation_evidence);
}

// Allocates mutated_at on the writer, binds it at `stamp_index` and runs the update.
std::optional<base::Instant> stamp_and_run(Connection& writer, Statement& statement,
                                           int stamp_index) {
  const base::Instant mutated_at = next_key_serve_position(writer);
  statement.bind(stamp_index, key_row_instant_text(mutated_at));
  statement.run();
  // changes() reports the latest completed write on the connection, so it has to be read straight
  // after run(). Zero means the WHERE clause matched no row, and the instant is then not returned.
  if (writer.changes() == 0) return std::nullopt;
  return mutated_at;
}

}  // namespace

// Leaves out the Ed25519 key and the key id, which the update functions take as separate arguments
// because they select the row.
KeyRecordColumns encode_key_record_columns(const records::KeyRecord& record) {
  KeyRecordColumns columns;
  columns.original_content_hash = decode_original_content_hash(record.original_content_hash);
  columns.pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
  columns.algorithm = record.algorithm;
  columns.identity_type = record.identity_type;
  columns.identity_ref = record.identity_ref;
  columns.valid_from = key_row_instant_text(record.valid_from);
  columns.valid_until = optional_instant_text(record.valid_until);
  columns.registration_envelope = base::json::write_compact(record.registration_envelope);
  columns.scrub_signature_classical = record.scrub_signature_classical;
  columns.scrub_signature_pqc = record.scrub_signature_pqc;
  columns.scrub_key_id = record.scrub_key_id;
  columns.scrub_timestamp = key_row_instant_text(record.scrub_timestamp);
  columns.pqc_completed_at = optional_instant_text(record.pqc_completed_at);
  columns.persist_row_hash = record.persist_row_hash;
  // An empty role list leaves columns.roles in its initial state instead of writing an empty
  // array. Roles a and b become the JSON array ["a","b"], in the record's order.
  if (!record.roles.empty()) {
    base::json::Array roles;
    roles.reserve(record.roles.size());
    for (const std::string& role : record.roles) roles.emplace_back(role);
    columns.roles = base::json::write_compact(base::json::Value(std::move(roles)));
  }
  if (record.attestation_evidence) {
    columns.attestation_evidence = base::json::write_compact(*record.attestation_evidence);
  }
  return columns;
}

std::optional<base::Instant> update_adopted_key_record(Connection& writer, std::string_view key_id,
                                                       std::string_view pubkey_ed25519_base64,
                                                       const KeyRecordColumns& columns) {
  Statement statement = writer.prepare(kAdoptUpdate);
  bind_rewrite(statement, key_id, columns);
  statement.bind(18, pubkey_ed25519_base64);
  return stamp_and_run(writer, statement, 19);
}

std::optional<base::Instant> update_superseded_key_record(Connection& writer,
                                                          std::string_view key_id,
                                                          std::string_view pubkey_ed25519_base64,
                                                          const KeyRecordColumns& columns,
                                                          std::string_view stored_row_hash) {
  Statement statement = writer.prepare(kSupersedeUpdate);
  bind_rewrite(statement, key_id, columns);
  statement.bind(18, pubkey_ed25519_base64).bind(19, stored_row_hash);
  return stamp_and_run(writer, statement, 20);
}

// Unlike the two updates above, this tests neither the stored scrub_key_id nor the row hash, so it
// replaces whatever statement the key holds. It returns the row count, not the instant.
std::int64_t update_reanchored_key_record(Connection& writer, std::string_view key_id,
                                          std::string_view pubkey_ed25519_base64,
                                          const KeyRecordColumns& columns,
                                          std::string_view additional_scrubs) {
  Statement statement = writer.prepare(kReanchorUpdate);
  bind_rewrite(statement, key_id, columns);
  statement.bind(18, pubkey_ed25519_base64).bind(20, additional_scrubs);
  statement.bind(19, key_row_instant_text(next_key_serve_position(writer)));
  statement.run();
  return writer.changes();
}

// False means that nothing was stored, because the row is gone, its hash has changed, it is not
// self-scrubbed or its Ed25519 key differs.
bool store_rebound_key_row(Connection& writer, std::string_view key_id,
                           std::string_view pubkey_ed25519_base64, std::string_view stored_row_hash,
                           const KeyRecordColumns& columns) {
  // An immediate transaction takes the write lock at the start, so no other connection can alter
  // the row between the history copy and the update.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  const base::Instant replaced_at = next_key_serve_position(writer);
  // One stamp serves as the history row's replaced_at and the current row's mutated_at, so the two
  // agree exactly.
  const std::string stamp = key_row_instant_text(replaced_at);
  Statement history = writer.prepare(kRebindHistory);
  history.bind(1, key_id).bind(2, stored_row_hash).bind(3, stamp).bind(4, columns.persist_row_hash);
  history.run();
  if (writer.changes() == 0) return false;
  Statement update = writer.prepare(kRebindUpdate);
  update.bind(1, key_id)
      .bind(2, columns.registration_envelope)
      .bind_blob(3, columns.original_content_hash)
      .bind(4, columns.scrub_signature_classical)
      .bind(5, columns.scrub_signature_pqc)
      .bind(6, columns.scrub_timestamp)
      .bind(7, columns.pqc_completed_at)
      .bind(8, columns.persist_row_hash)
      .bind(9, stamp)
      .bind(10, pubkey_ed25519_base64)
      .bind(11, stored_row_hash);
  update.run();
  if (writer.changes() == 0) return false;  // the transaction rolls the history row back
  transaction.commit();
  return true;
}

}  // namespace fenra::store::sqlite
