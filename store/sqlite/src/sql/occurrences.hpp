#pragma once

// The SQLite statements of the identity plane: the current occurrence rows (one per identity and
// occurrence key pair), the append-only assertion history, and the trusted-local write that
// keeps both.
//
// Every function takes the connection it runs on and binds every value as a parameter; none
// keeps the connection. Reads run on a reader or on the writer; the write must run on the writer
// under its mutex and opens its own transaction. Failures are thrown as the SQLite layer's
// errors (SqliteError, RowError); the directory operation prefixes them with its name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/store/common/occurrence_write.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A row of the occurrence SELECTs, columns read by name: the two keys, device_class,
// hardware_attestation, asserted_at and valid_until (RFC 3339), persist_row_hash, the two
// encryption key columns (both set: encryption_pubkeys) and transport_binding (JSON or NULL).
records::IdentityOccurrence decode_identity_occurrence_row(const Statement& row);
// The same, then attesting_key_id (text), signed_envelope (JSON text) and signature (a
// TransportBindingSignature as JSON text).
records::SignedIdentityOccurrence decode_signed_identity_occurrence_row(const Statement& row);

// A history row as stored: the instants are left as their texts for the caller to parse.
struct OccurrenceHistoryText {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string asserted_at;
  std::optional<std::string> valid_until;
  std::string attesting_key_id;  // '' for a trusted-local assertion
};

std::vector<records::IdentityOccurrence> select_identity_occurrences_for(
    Connection& connection, std::string_view identity_key_id);
// Only rows written by the signed door (attesting key, envelope and signature all set).
std::vector<records::SignedIdentityOccurrence> select_signed_identity_occurrences_for(
    Connection& connection, std::string_view identity_key_id);
std::vector<records::IdentityOccurrence> select_identity_occurrences_by_occurrence_key(
    Connection& connection, std::string_view occurrence_key_id);
// The identity an occurrence key speaks for: a binding to another identity before the
// self-binding, then the greatest asserted_at text, then the smallest identity key.
std::optional<records::IdentityOccurrence> select_identity_for_occurrence(
    Connection& connection, std::string_view occurrence_key_id);
// Every history row of the occurrence, in no particular order.
std::vector<OccurrenceHistoryText> select_occurrence_history(Connection& connection,
                                                             std::string_view occurrence_key_id);

// The column values of a trusted-local occurrence write, computed by the caller.
struct LocalOccurrenceWrite {
  const records::IdentityOccurrence* occurrence = nullptr;
  std::string persist_row_hash;
  std::optional<std::string> transport_binding_json;
};

// One transaction on the writer: the serve position of federation_identity_occurrences, the
// upsert of the current row (a signed current row is left untouched) and the history append
// (a repeated assertion adds nothing). Any failure rolls the whole write back. Both keys must be
// registered: the table's foreign keys are enforced.
void write_local_occurrence(Connection& writer, const LocalOccurrenceWrite& row);

// One transaction on the writer for an admitted signed occurrence: the serve position, the
// upsert of the current row (replaced in every column only by a strictly later asserted_at) and
// the history append, which runs whatever the upsert did. Returns whether the current row was
// inserted or replaced. Any failure rolls the whole write back. With `record_key`, a changed
// row's signed wire index entry (its `wire_content_hash`) is entered in the same transaction; an
// entry that takes the transaction down with it is dropped and the row written again without it.
bool write_signed_occurrence(Connection& writer, const SignedOccurrenceWrite& row,
                             std::optional<std::string_view> record_key);

// Every occurrence revocation of the identity, signed and trusted-local alike, whatever its
// effective_at, ordered by occurrence_key_id.
std::vector<records::IdentityOccurrenceRevocation> select_identity_occurrence_revocations_for(
    Connection& connection, std::string_view identity_key_id);

// The column values of a trusted-local occurrence revocation, computed by the caller.
struct LocalOccurrenceRevocationWrite {
  const records::IdentityOccurrenceRevocation* revocation = nullptr;
  std::string persist_row_hash;
  std::string witness_set_json;
};

// One transaction on the writer: the plain insert of the revocation at the next serve position
// of its table (no conflict clause: a pair already revoked, signed or local, fails on the key),
// then the retirement of the occurrence's unsigned, live Reticulum routes at the next serve
// position of transport_destinations. A failure rolls both back. Throws SqliteError.
void write_local_occurrence_revocation(Connection& writer,
                                       const LocalOccurrenceRevocationWrite& row);

}  // namespace fenra::store::sqlite
