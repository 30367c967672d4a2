/*
 * Reads and writes the occurrences of identities, their history, and their revocations. Reads run
 * a keyed SELECT and decode each row by column name, turning a malformed instant or JSON text into
 * a RowError for its column. Each write runs in an immediate transaction that first obtains an
 * admission instant through select_max_timestamp. Local and signed occurrences share the current
 * table and the history table, but follow different rules for replacing a current row. A
 * revocation also retires matching unsigned routes in the same transaction.
 */
#include "sql/occurrences.hpp"

#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/feed_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;

constexpr std::string_view kListForIdentity =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding FROM federation_identity_occurrences WHERE identity_key_id = ?1 ORDER BY "
    "occurrence_key_id ASC";
// The three NOT NULL tests matter to the decoder, which reads these columns as required text: an
// unsigned row is left out here instead of failing the whole listing.
constexpr std::string_view kListSignedForIdentity =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding, attesting_key_id, signed_envelope, signature FROM "
    "federation_identity_occurrences WHERE identity_key_id = ?1 AND attesting_key_id IS NOT NULL "
    "AND signed_envelope IS NOT NULL AND signature IS NOT NULL ORDER BY occurrence_key_id ASC";
constexpr std::string_view kListByOccurrence =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 ORDER BY "
    "identity_key_id";
// The comparison yields 0 or 1, so rows whose identity differs from the occurrence sort before a
// self-named row. For occurrence K with rows K (asserted on day 5), A (day 3) and B (day 4), the
// result is B: K sorts last despite being newest, and B is newer than A. The identity key breaks
// ties, so the answer is deterministic.
constexpr std::string_view kIdentityForOccurrence =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 ORDER BY "
    "(identity_key_id = occurrence_key_id) ASC, asserted_at DESC, identity_key_id ASC LIMIT 1";
// There is no ORDER BY, so callers must not rely on the order of the history rows.
constexpr std::string_view kHistoryByOccurrence =
    "SELECT identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id FROM "
    "federation_identity_occurrence_history WHERE occurrence_key_id = ?1";

// The final WHERE keeps an unsigned write from replacing a signed row: on such a conflict SQLite
// changes nothing and raises no error. Between unsigned rows the last write wins, because
// asserted_at is not compared.
constexpr std::string_view kUpsertCurrent =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
    "device_class, hardware_attestation, asserted_at, valid_until, persist_row_hash, "
    "pubkey_x25519_base64, pubkey_ml_kem_768_base64, transport_binding, admitted_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(identity_key_id, occurrence_key_id) DO "
    "UPDATE SET device_class = excluded.device_class, hardware_attestation = "
    "excluded.hardware_attestation, asserted_at = excluded.asserted_at, valid_until = "
    "excluded.valid_until, persist_row_hash = excluded.persist_row_hash, pubkey_x25519_base64 = "
    "excluded.pubkey_x25519_base64, pubkey_ml_kem_768_base64 = "
    "excluded.pubkey_ml_kem_768_base64, transport_binding = excluded.transport_binding, "
    "admitted_at = excluded.admitted_at WHERE federation_identity_occurrences.signature IS NULL";
// A conflicting row is replaced only by a strictly later asserted_at, whether the stored one is
// signed or not; an equal instant changes nothing. The comparison is between stored texts, so both
// writers must keep using the same instant format.
constexpr std::string_view kUpsertSigned =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
    "device_class, hardware_attestation, asserted_at, valid_until, persist_row_hash, "
    "pubkey_x25519_base64, pubkey_ml_kem_768_base64, attesting_key_id, signed_envelope, "
    "signature, transport_binding, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14) ON CONFLICT(identity_key_id, occurrence_key_id) DO UPDATE SET "
    "device_class = excluded.device_class, hardware_attestation = excluded.hardware_attestation, "
    "asserted_at = excluded.asserted_at, valid_until = excluded.valid_until, persist_row_hash = "
    "excluded.persist_row_hash, pubkey_x25519_base64 = excluded.pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64 = excluded.pubkey_ml_kem_768_base64, attesting_key_id = "
    "excluded.attesting_key_id, signed_envelope = excluded.signed_envelope, signature = "
    "excluded.signature, transport_binding = excluded.transport_binding, admitted_at = "
    "excluded.admitted_at WHERE excluded.asserted_at > federation_identity_occurrences.asserted_at";
constexpr std::string_view kRevocationsForIdentity =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 "
    "ORDER BY occurrence_key_id ASC";

// There is no conflict clause, so a uniqueness violation fails the statement, and the caller's
// transaction then also drops the route change.
constexpr std::string_view kInsertLocalRevocation =
    "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
    "revoked_at, effective_at, reason, witness_set, persist_row_hash, admitted_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The retired_at test keeps the first retirement time when a route is already retired, and signed
// routes are not touched. ?4 stands before ?2 in the text, but binding goes by number.
constexpr std::string_view kRetireUnsignedRoute =
    "UPDATE transport_destinations SET retired_at = ?1, admitted_at = ?4 WHERE occurrence_key_id "
    "= ?2 AND transport_kind = ?3 AND signature IS NULL AND retired_at IS NULL";

// A row that conflicts with a stored one is dropped silently, so history entries are not rewritten
// by this statement.
constexpr std::string_view kInsertHistory =
    "INSERT INTO federation_identity_occurrence_history (identity_key_id, occurrence_key_id, "
    "asserted_at, valid_until, attesting_key_id, signed_envelope, signature) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING";

// Being noreturn lets instant_column end in its catch block without returning a value. The name is
// looked up in the row, so the error carries the column's actual index.
[[noreturn]] void fail_column(const RowReader& reader, std::string_view name,
                              ConversionCause::Kind kind, const std::string& message) {
  throw RowError::conversion_failure(reader.index_of(name), ColumnType::kText,
                                     ConversionCause(kind, message));
}

base::Instant instant_column(const RowReader& reader, std::string_view name,
                             const std::string& text) {
  try {
    // Only a parse error is converted; other exceptions pass through unchanged.
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& e) {
    fail_column(reader, name, ConversionCause::Kind::kOther, e.what());
  }
}

// Runs `read(text)` on the JSON text column `name` (conversion failure of that column on error).
template <typename Read>
auto json_column(const RowReader& reader, std::string_view name, const std::string& text,
                 Read&& read) {
  return json_column_at(reader.index_of(name), text, std::forward<Read>(read));
}

// The SQL must have exactly one parameter, ?1. The statement is returned bound but not yet
// stepped.
Statement keyed_statement(Connection& connection, std::string_view sql, std::string_view key) {
  Statement statement = prepare_with_parameters(connection, sql, 1);
  statement.bind(1, key);
  return statement;
}

// Row has to be named by the caller, since it cannot be deduced from the arguments. The decoder
// must build a self-contained value, because the next step() moves the statement to another row.
// If it throws, the rows gathered so far are lost with the vector.
template <typename Row, typename Decode>
std::vector<Row> all_rows(Statement& statement, Decode&& decode) {
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(decode(statement));
  return rows;
}

// The bound texts of an occurrence's instants and encryption keys.
struct OccurrenceTexts {
  std::string asserted_at;
  std::optional<std::string> valid_until;
  // The two key texts are set together or not at all, as they come from one optional pair.
  std::optional<std::string> x25519;
  std::optional<std::string> ml_kem;
};

// Each writer converts once and binds the same texts to the current and the history row, so their
// instants match character for character.
OccurrenceTexts occurrence_texts(const records::IdentityOccurrence& occurrence) {
  OccurrenceTexts texts;
  texts.asserted_at = stored_instant_text(occurrence.asserted_at);
  if (occurrence.valid_until) texts.valid_until = stored_instant_text(*occurrence.valid_until);
  if (occurrence.encryption_pubkeys) {
    texts.x25519 = occurrence.encryption_pubkeys->x25519_base64;
    texts.ml_kem = occurrence.encryption_pubkeys->ml_kem_768_base64;
  }
  return texts;
}

}  // namespace

// Fields are found by name, so the order of the SELECT list does not matter and the extra columns
// of the signed listing do no harm.
records::IdentityOccurrence decode_identity_occurrence_row(const Statement& row) {
  const RowReader reader(row);
  records::IdentityOccurrence out;
  out.identity_key_id = reader.text("identity_key_id");
  out.occurrence_key_id = reader.text("occurrence_key_id");
  out.device_class = reader.text("device_class");
  out.hardware_attestation = reader.optional_text("hardware_attestation");
  out.asserted_at = instant_column(reader, "asserted_at", reader.text("asserted_at"));
  // NULL leaves valid_until unset, while text that does not parse fails the row.
  if (const std::optional<std::string> until = reader.optional_text("valid_until")) {
    out.valid_until = instant_column(reader, "valid_until", *until);
  }
  out.persist_row_hash = reader.text("persist_row_hash");
  std::optional<std::string> x25519 = reader.optional_text("pubkey_x25519_base64");
  std::optional<std::string> ml_kem = reader.optional_text("pubkey_ml_kem_768_base64");
  // Both halves are needed: a row with only one of the two keys decodes with encryption_pubkeys
  // unset, not as an error.
  if (x25519 && ml_kem) {
    out.encryption_pubkeys = records::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem)};
  }
  if (const std::optional<std::string> binding = reader.optional_text("transport_binding")) {
    out.transport_binding = json_column(
        reader, "transport_binding", *binding,
        [](const std::string& t) { return codecs::read_occurrence_transport_binding_text(t); });
  }
  return out;
}

records::SignedIdentityOccurrence decode_signed_identity_occurrence_row(const Statement& row) {
  const RowReader reader(row);
  records::SignedIdentityOccurrence out;
  // Decodes the shared columns from the same row, so both listings apply the same rules to them.
  out.identity_occurrence = decode_identity_occurrence_row(row);
  out.attesting_key_id = reader.text("attesting_key_id");
  out.signed_envelope = json_column(reader, "signed_envelope", reader.text("signed_envelope"),
                                    [](const std::string& t) { return json::parse(t); });
  out.signature = json_column(
      reader, "signature", reader.text("signature"),
      [](const std::string& t) { return codecs::read_transport_binding_signature_bytes(t); });
  return out;
}

std::vector<records::IdentityOccurrence> select_identity_occurrences_for(
    Connection& connection, std::string_view identity_key_id) {
  Statement statement = keyed_statement(connection, kListForIdentity, identity_key_id);
  return all_rows<records::IdentityOccurrence>(statement, decode_identity_occurrence_row);
}

std::vector<records::SignedIdentityOccurrence> select_signed_identity_occurrences_for(
    Connection& connection, std::string_view identity_key_id) {
  Statement statement = keyed_statement(connection, kListSignedForIdentity, identity_key_id);
  return all_rows<records::SignedIdentityOccurrence>(statement,
                                                     decode_signed_identity_occurrence_row);
}

std::vector<records::IdentityOccurrence> select_identity_occurrences_by_occurrence_key(
    Connection& connection, std::string_view occurrence_key_id) {
  Statement statement = keyed_statement(connection, kListByOccurrence, occurrence_key_id);
  return all_rows<records::IdentityOccurrence>(statement, decode_identity_occurrence_row);
}

// Gives nullopt when no row has this occurrence key; otherwise the statement's ordering and LIMIT
// 1 have already picked the row.
std::optional<records::IdentityOccurrence> select_identity_for_occurrence(
    Connection& connection, std::string_view occurrence_key_id) {
  Statement statement = keyed_statement(connection, kIdentityForOccurrence, occurrence_key_id);
  if (!statement.step()) return std::nullopt;
  return decode_identity_occurrence_row(statement);
}

std::vector<OccurrenceHistoryText> select_occurrence_history(Connection& connection,
                                                             std::string_view occurrence_key_id) {
  Statement statement = keyed_statement(connection, kHistoryByOccurrence, occurrence_key_id);
  // The instants are handed on as stored text and not parsed, so a malformed one does not fail the
  // listing here.
  return all_rows<OccurrenceHistoryText>(statement, [](const Statement& row) {
    const RowReader reader(row);
    OccurrenceHistoryText out;
    out.identity_key_id = reader.text("identity_key_id");
    out.occurrence_key_id = reader.text("occurrence_key_id");
    out.asserted_at = reader.text("asserted_at");
    out.valid_until = reader.optional_text("valid_until");
    out.attesting_key_id = reader.text("attesting_key_id");
    return out;
  });
}

// row.occurrence is dereferenced at once and must not be null. Nothing is returned, so the caller
// is not told when a stored signed row kept the upsert from taking effect.
void write_local_occurrence(Connection& writer, const LocalOccurrenceWrite& row) {
  const records::IdentityOccurrence& occurrence = *row.occurrence;
  const OccurrenceTexts texts = occurrence_texts(occurrence);

  // The guard rolls back on any exception before commit(), so a failing step leaves both tables
  // as they were.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  // Obtained after the write lock is taken, so no other connection can write between this read and
  // the upsert. Rows without admitted_at take part with their asserted_at.
  const base::Instant admitted_at = select_max_timestamp(writer, "federation_identity_occurrences",
                                                         "COALESCE(admitted_at, asserted_at)");
  {
    Statement upsert = prepare_with_parameters(writer, kUpsertCurrent, 11);
    upsert.bind_all(occurrence.identity_key_id, occurrence.occurrence_key_id,
                    occurrence.device_class, occurrence.hardware_attestation, texts.asserted_at,
                    texts.valid_until, row.persist_row_hash, texts.x25519, texts.ml_kem,
                    row.transport_binding_json, stored_instant_text(admitted_at));
    upsert.run();
  }
  {
    // Runs whether or not the upsert changed the current row: every admitted assertion is kept.
    Statement history = prepare_with_parameters(writer, kInsertHistory, 7);
    // The last two values are the envelope and the signature, which a local assertion does not
    // have, so they are stored as NULL.
    history.bind_all(occurrence.identity_key_id, occurrence.occurrence_key_id, texts.asserted_at,
                     texts.valid_until, std::string_view(""), std::nullopt, std::nullopt);
    history.run();
  }
  transaction.commit();
}

// Returns whether the current row was inserted or replaced. A false result still commits the
// history row: with 10:00 stored and 09:00 offered, the current row stays, the 09:00 assertion
// goes to history and no wire index entry is written.
bool write_signed_occurrence(Connection& writer, const SignedOccurrenceWrite& row,
                             std::optional<std::string_view> record_key) {
  const records::IdentityOccurrence& occurrence = row.row;
  const OccurrenceTexts texts = occurrence_texts(occurrence);
  // Once with the entry; a second time without it when the entry lost the transaction.
  bool with_entry = record_key.has_value();
  // Runs at most twice. Both continue statements first clear with_entry, and without it neither
  // can be reached again. Leaving the loop body destroys the uncommitted transaction, so the
  // second pass starts from the original state and repeats both the upsert and the history insert.
  for (;;) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    const base::Instant admitted_at = select_max_timestamp(
        writer, "federation_identity_occurrences", "COALESCE(admitted_at, asserted_at)");
    bool changed = false;
    {
      Statement upsert = prepare_with_parameters(writer, kUpsertSigned, 14);
      upsert.bind_all(occurrence.identity_key_id, occurrence.occurrence_key_id,
                      occurrence.device_class, occurrence.hardware_attestation, texts.asserted_at,
                      texts.valid_until, occurrence.persist_row_hash, texts.x25519, texts.ml_kem,
                      row.attesting_key_id, row.signed_envelope_json, row.signature_json,
                      row.transport_binding_json, stored_instant_text(admitted_at));
      upsert.run();
      // Must be read before the history insert, which would replace the connection's change count
      // with its own.
      changed = writer.changes() == 1;
    }
    {
      Statement history = prepare_with_parameters(writer, kInsertHistory, 7);
      history.bind_all(occurrence.identity_key_id, occurrence.occurrence_key_id,
                       texts.asserted_at, texts.valid_until, row.attesting_key_id,
                       row.signed_envelope_json, row.signature_json);
      history.run();
    }
    // An assertion that did not become the current row gets no index entry. with_entry is true
    // only if record_key has a value, so dereferencing it below is valid.
    if (changed && with_entry) {
      // A false result gives up the whole transaction, not just the entry; the next pass stores
      // the occurrence without it.
      if (!upsert_signed_wire_index_in_transaction(writer, "IdentityOccurrence",
                                                   row.wire_content_hash, *record_key)) {
        with_entry = false;
        continue;
      }
      // A commit that fails with the entry present is logged and retried without it, so an index
      // problem alone does not lose the occurrence. The commit in the else branch is not caught,
      // and its error reaches the caller.
      try {
        transaction.commit();
      } catch (const SqliteError& error) {
        log_signed_wire_index_failure("IdentityOccurrence", *record_key, error.what());
        with_entry = false;
        continue;
      }
    } else {
      transaction.commit();
    }
    return changed;
  }
}

// An identity without revocations gives an empty vector. A row that fails to decode ends the
// listing with an exception.
std::vector<records::IdentityOccurrenceRevocation> select_identity_occurrence_revocations_for(
    Connection& connection, std::string_view identity_key_id) {
  Statement statement = connection.prepare(kRevocationsForIdentity);
  statement.bind(1, identity_key_id);
  std::vector<records::IdentityOccurrenceRevocation> out;
  while (statement.step()) out.push_back(decode_identity_occurrence_revocation_row(statement));
  return out;
}

// Stores the revocation and retires the occurrence's unsigned routes together: an exception in
// either step undoes both. row.revocation must not be null.
void write_local_occurrence_revocation(Connection& writer,
                                       const LocalOccurrenceRevocationWrite& row) {
  const records::IdentityOccurrenceRevocation& revocation = *row.revocation;
  const std::string revoked_at = stored_instant_text(revocation.revoked_at);
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  const base::Instant admitted_at = select_max_timestamp(
      writer, "federation_identity_occurrence_revocations", "COALESCE(admitted_at, revoked_at)");
  {
    Statement insert = prepare_with_parameters(writer, kInsertLocalRevocation, 8);
    insert.bind_all(revocation.identity_key_id, revocation.occurrence_key_id, revoked_at,
                    stored_instant_text(revocation.effective_at), revocation.reason,
                    row.witness_set_json, row.persist_row_hash, stored_instant_text(admitted_at));
    insert.run();
  }
  // The route update needs its own instant, because admitted_at in transport_destinations is
  // ordered separately from the one in the revocations table.
  const base::Instant route_position =
      select_max_timestamp(writer, "transport_destinations", "COALESCE(admitted_at, asserted_at)");
  {
    Statement retire = prepare_with_parameters(writer, kRetireUnsignedRoute, 4);
    // The revocation time becomes the routes' retired_at. Only routes of this one transport kind
    // match, by occurrence key and not by identity. Finding none is normal, so the change count is
    // not checked.
    retire.bind_all(revoked_at, revocation.occurrence_key_id, std::string_view("reticulum"),
                    stored_instant_text(route_position));
    retire.run();
  }
  transaction.commit();
}

}  // namespace fenra::store::sqlite
