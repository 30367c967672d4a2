#pragma once

// The node's own row of federation_keys: the insert made when a store is opened (never
// overwriting a row already there, whatever it holds), and the guarded in-place replacement
// made when the node adopts a scrubbed upgrade of its own record.
//
// Threads: both take the writer connection with the writer mutex held
// (SqliteBackend::run_writer_task). Each is one autocommitted statement; the replacement
// allocates its mutated_at on the same hold, so two replacements never share a position.

#include <cstdint>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Inserts `record` as a new row admitted at `admitted_at`, its consent role stored as
// "unregistered" when it has none. Returns 1, or 0 when a row of that key_id exists (the row
// is left exactly as it was). Instants take the key-row text form. Throws FederationError
// (invalid argument "original_content_hash hex: {error}") before any statement runs when the
// content hash is not hexadecimal, and SqliteError when the statement fails.
std::int64_t insert_self_key_row(Connection& writer, const records::KeyRecord& record,
                                 base::Instant admitted_at);

// Replaces the served columns of the row of `record.key_id` by the record's, and stamps
// mutated_at with the table's next serve position, but only while the row is self-signed
// (scrub_key_id = key_id) and holds the same Ed25519 key. Returns 1, or 0 when no row matched
// (nothing changed). key_id, the Ed25519 key, consent_role and admitted_at never change.
// Throws as insert_self_key_row.
std::int64_t update_self_key_row(Connection& writer, const records::KeyRecord& record);

}  // namespace fenra::store::sqlite
