#pragma once

// The signed wire index on SQLite: one row (kind, content_hash, record_key) per signed record this
// node holds, so that a lookup by content hash finds the record without scanning every table.
//
// The index write follows the record's own write, as a separate autocommit statement or as the
// last statement of the record's own transaction, and is best effort: a failure is logged as an ERROR event and absorbed, never undoing
// the record and never failing the operation that stored it. rebuild_signed_wire_index and the
// content-hash lookup's own repair on a miss bring the index back in line.
//
// Threads: the statement runs on the writer under its mutex; the content-hash read before it runs
// on whatever read path the hash source uses. No transaction spans the two: a record superseded
// in between is indexed with the hash read, and the unique (kind, content_hash) row makes
// repeated or concurrent upserts converge.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/store/common/wire_index.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store::sqlite {

class SqliteBackend;
class Connection;

// The content-hash source of the index writes of this store: a key record or an attestation is
// reloaded by one point read on a reader, and the wire form and hash made from it are
// remembered for the content-hash lookup, whose first read of the row then finds them; every
// other kind is reloaded through `directory` as wire_content_hash_source does. Both answer the
// hash of the row as stored now, none for a row that is gone. `backend` and `directory` must
// outlive the source.
WireContentHash point_wire_content_hash_source(SqliteBackend& backend,
                                               const federation::FederationDirectory& directory);

// The content-hash source of a write that has only the backend: a key record or an attestation
// reloaded by its point read and hashed in the wire form the content-hash lookup serves (the
// same remembered entry as above); any other kind is an error. None for a row that is gone or
// not served. `backend` must outlive the source.
WireContentHash point_row_content_hash_source(SqliteBackend& backend);

// Upserts the index row of the record of `kind` under `record_key` (compact JSON text), with the
// content hash `content_hash` yields. Writes nothing when it yields none. A second upsert of the
// same (kind, content hash) replaces only record_key. Every failure is logged and absorbed.
void upsert_signed_wire_index(SqliteBackend& backend, const WireContentHash& content_hash,
                              std::string_view kind, std::string_view record_key);

// The index row of a record written in the writer's open transaction, entered in that same
// transaction just before its commit, so record and entry commit together. A failing upsert is
// logged and absorbed as above: SQLite undoes that one statement and the record's writes before
// it stay in the transaction. Returns false only when the failure took the whole transaction
// with it (SQLite rolls a transaction back on some I/O, full-disk and out-of-memory failures):
// the caller then writes the record again without its entry, so the entry never undoes it.
bool upsert_signed_wire_index_in_transaction(Connection& writer, std::string_view kind,
                                             std::string_view content_hash,
                                             std::string_view record_key);

// The ERROR event of an index write that failed after (or beside) its record's write.
void log_signed_wire_index_failure(std::string_view kind, std::string_view record_key,
                                   std::string_view error);

// The key record's row: kind "Key", record key {"key_id": key_id}.
void upsert_key_wire_index(SqliteBackend& backend, const WireContentHash& content_hash,
                           std::string_view key_id);

// The holds_bytes claim a blob write stores: kind "Attestation", record key
// {"attestation_id": attestation_id}, indexed only when cohort_scope is exactly "federation"
// (only federation-scope claims are served); any other scope writes nothing.
void index_holds_bytes_claim(SqliteBackend& backend, const WireContentHash& content_hash,
                             std::string_view attestation_id, std::string_view cohort_scope);

}  // namespace fenra::store::sqlite
