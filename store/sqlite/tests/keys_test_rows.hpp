#pragma once

// Shared by the key-record tests: a migrated store, key records to store, and a seeding insert.
// The store has no key insert of its own yet that skips admission, so the tests write rows with
// the insert below, through the same column encoder the rewrites use, and read them back
// through the store's reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/sql/key_writes.hpp"

namespace fenra::store::sqlite::key_test {

inline std::shared_ptr<SqliteBackend> memory_store() {
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return open("sqlite::memory:", true);
}

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

inline base::Instant shifted(base::Instant instant, std::int64_t seconds) {
  instant.seconds += seconds;
  return instant;
}

// A self-signed record; change fields for other shapes.
inline records::KeyRecord key_record(std::string key_id, std::string identity_type = "node",
                                     std::string identity_ref = "ref-1") {
  records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = "pk-" + key_id;
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = std::move(identity_ref);
  record.valid_from = at("2026-01-02T03:04:05Z");
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"(","n":1})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + key_id;
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at("2026-01-02T03:04:06.5Z");
  record.persist_row_hash = "hash-" + key_id;
  return record;
}

// Optional extra columns of a seeded row.
struct RowExtras {
  std::string consent_role = "unregistered";
  std::string additional_scrubs = "[]";
  std::optional<std::string> admitted_at = std::nullopt;  // default: the next serve position
  std::optional<std::string> mutated_at = std::nullopt;
  std::optional<std::string> trusted_by = std::nullopt;
};

inline void insert_key_row(Connection& db, const records::KeyRecord& record,
                           const RowExtras& extras = {}) {
  const KeyRecordColumns c = encode_key_record_columns(record);
  const std::string admitted =
      extras.admitted_at.value_or(key_row_instant_text(next_key_serve_position(db)));
  Statement s = db.prepare_uncached(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
      "algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
      "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence, "
      "consent_role, additional_scrubs, admitted_at, mutated_at, trusted_by) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23)");
  s.bind(1, record.key_id)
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
      .bind(19, extras.consent_role)
      .bind(20, extras.additional_scrubs)
      .bind(21, admitted)
      .bind(22, extras.mutated_at)
      .bind(23, extras.trusted_by);
  s.run();
}

inline void seed(SqliteBackend& backend, const records::KeyRecord& record,
                 const RowExtras& extras = {}) {
  backend.run_writer_task([&](Connection& db) { insert_key_row(db, record, extras); });
}

// One column of a row, as text (NULL: none), read directly where a test must see the disk.
inline std::optional<std::string> stored_text(SqliteBackend& backend, std::string_view key_id,
                                              std::string_view column) {
  return backend.run_writer_task([&](Connection& db) -> std::optional<std::string> {
    Statement s = db.prepare_uncached("SELECT " + std::string(column) +
                                      " FROM federation_keys WHERE key_id = ?1");
    s.bind(1, key_id);
    if (!s.step()) return std::nullopt;
    return s.column_optional_text(0);
  });
}

// Runs SQL on the writer (test corruption of a row).
inline void exec(SqliteBackend& backend, const std::string& sql) {
  backend.run_writer_task([&](Connection& db) { db.execute_batch(sql); });
}

}  // namespace fenra::store::sqlite::key_test
