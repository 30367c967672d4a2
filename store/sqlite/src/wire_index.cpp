/*
 * Keeps the signed_wire_index table, which maps a record's kind and content hash to its record
 * key, in step with records as they are written. One path computes the hash and writes the row as
 * its own writer task after the record has committed; the other is handed the hash and writes
 * inside the caller's transaction. On both, a SQLite error from the upsert is logged and not
 * passed on, so it does not undo or fail the record's write.
 */
#include "fenra/store/sqlite/wire_index.hpp"

#include <map>

#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::store::sqlite";

// A repeated kind and hash points the row at the newest record key, so writing the same entry
// again is harmless.
constexpr std::string_view kUpsert =
    "INSERT INTO signed_wire_index (kind, content_hash, record_key) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(kind, content_hash) DO UPDATE SET record_key = excluded.record_key";

}  // namespace

// The record stays stored and served by key; only the content-hash lookup misses it until a
// rebuild or the lookup's repair adds the row.
void log_signed_wire_index_failure(std::string_view kind, std::string_view record_key,
                                   std::string_view error) {
  base::log::error(kLogTarget,
                   "signed_wire_index update failed AFTER a durable primary write (#668): the row "
                   "is stored but absent from incremental content-hash lookup until "
                   "rebuild_signed_wire_index or the self-healing point read repairs it",
                   {{"kind", kind}, {"record_key", record_key}, {"error", error}});
}

namespace {

std::string upsert_error_text(const SqliteError& e) {
  // The FederationError is built for its text alone and is not thrown.
  return records::FederationError::backend(std::string("signed_wire_index upsert: ") + e.what())
      .what();
}

}  // namespace

void upsert_signed_wire_index(SqliteBackend& backend, const WireContentHash& content_hash,
                              std::string_view kind, std::string_view record_key) {
  std::optional<std::string> hash;
  try {
    // Hashing has its own try block, so a base::Error raised here is logged under its own message,
    // without the upsert prefix.
    hash = content_hash(kind, record_key);
  } catch (const base::Error& e) {
    log_signed_wire_index_failure(kind, record_key, e.what());
    return;
  }
  // No hash means there is nothing to index; this is not a failure and is not logged.
  if (!hash) return;

  try {
    backend.run_writer_task([&](Connection& writer) {
      // Autocommit: the record's own transaction has already committed.
      writer.prepare(kUpsert).bind_all(kind, *hash, record_key).run();
    });
  } catch (const SqliteError& e) {
    log_signed_wire_index_failure(kind, record_key, upsert_error_text(e));
  }
}

bool upsert_signed_wire_index_in_transaction(Connection& writer, std::string_view kind,
                                             std::string_view content_hash,
                                             std::string_view record_key) {
  try {
    // One statement is its own savepoint: its failure undoes only what it changed.
    writer.prepare(kUpsert).bind_all(kind, content_hash, record_key).run();
  } catch (const SqliteError& e) {
    log_signed_wire_index_failure(kind, record_key, upsert_error_text(e));
    // SQLite rolls back the whole transaction on some errors, such as a full disk. False tells the
    // caller that its transaction is gone; true means it is still open and can go on to commit.
    return writer.in_transaction();
  }
  return true;
}

void upsert_key_wire_index(SqliteBackend& backend, const WireContentHash& content_hash,
                           std::string_view key_id) {
  upsert_signed_wire_index(backend, content_hash, "Key", wire_record_key({{"key_id", key_id}}));
}

void index_holds_bytes_claim(SqliteBackend& backend, const WireContentHash& content_hash,
                             std::string_view attestation_id, std::string_view cohort_scope) {
  // Attestations of any other cohort scope get no index row.
  if (cohort_scope != "federation") return;
  upsert_signed_wire_index(backend, content_hash, "Attestation",
                           wire_record_key({{"attestation_id", attestation_id}}));
}

}  // namespace fenra::store::sqlite
