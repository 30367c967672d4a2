#pragma once

// Read statements of federation_keys: whole key records by key id, identity reference or
// identity type, the canonical-server prefilter, and the single-column reads the write paths
// check before they write (the stored row hash, the attesting key's identity type, the trust
// granter).
//
// Every function runs exactly one statement (prepared from the connection's cache, parameters
// bound, never spliced into the text) on the connection it is given, which the caller has
// borrowed as a reader or holds as the writer. A single-row read steps once: key_id is the
// primary key. A list read collects every row in the statement's order, and the first row that
// fails to decode fails the whole read: nothing partial is returned.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a row that does not
// decode. The calling operation wraps either as "<its prefix>: <what()>".
//
// Threads: the connection's; these functions keep no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Builds a KeyRecord from the current row of `row`, reading every column by name:
// registration_envelope, attestation_evidence (NULL: none) and roles (NULL: empty) as JSON text,
// original_content_hash as a BLOB turned into lower-case hex, the timestamps as RFC 3339 text
// (a text that does not read as an instant reads as the current time). consent_role and
// additional_scrubs are optional columns: absent from the row, NULL or unreadable they give no
// consent role and no co-signatures, and a consent role of "" or "unregistered" reads as none.
// Throws RowError.
records::KeyRecord decode_key_record_row(const Statement& row);

// The stored record of `key_id`, all twenty columns; none when no row has that key id.
std::optional<records::KeyRecord> select_key_record(Connection& connection,
                                                    std::string_view key_id);

// The same read as select_key_record, stepped onto its row and not decoded (none when no row has
// that key id); decode_key_record_row decodes it.
std::optional<Statement> step_key_record(Connection& connection, std::string_view key_id);

// Every record whose identity_ref is exactly `identity_ref`, in the order SQLite returns them.
std::vector<records::KeyRecord> select_keys_for_identity(Connection& connection,
                                                         std::string_view identity_ref);

// Every record whose whole identity_type text equals `identity_type` (not set membership),
// ascending by key_id.
std::vector<records::KeyRecord> select_keys_by_identity_type(Connection& connection,
                                                             std::string_view identity_type);

// Records whose identity_type contains the letters "canonical" anywhere, ascending by key_id.
// Eighteen columns: the records carry no consent role and no co-signatures. A prefilter only:
// the caller keeps the records for which identity_type_has_member(type, "canonical") holds.
std::vector<records::KeyRecord> select_canonical_server_candidates(Connection& connection);

// Whether the comma-separated `identity_type` has a member, trimmed of surrounding Unicode white
// space, exactly equal to `member`; empty members are ignored. The record rule
// records::identity_type_set_has, under the name the key statements use.
bool identity_type_has_member(std::string_view identity_type, std::string_view member);

// The stored persist_row_hash of `key_id` (the conflict check before an insert).
std::optional<std::string> select_key_row_hash(Connection& connection, std::string_view key_id);

// The identity_type of `key_id` (the attesting key of an attestation write).
std::optional<std::string> select_key_identity_type(Connection& connection,
                                                    std::string_view key_id);

// The key that granted trust to `key_id`; none when the key is unknown or no grant touched it.
std::optional<std::string> select_trust_granter(Connection& connection, std::string_view key_id);

}  // namespace fenra::store::sqlite
