/*
 * Gives tests one overloaded call, lay, that puts a record into the memory, SQLite or PostgreSQL
 * store. Each overload writes the attestation and then, or just before, its subject entries, which
 * reads by subject go through. The memory and PostgreSQL overloads take the subject keys from
 * attestation_subject_keys, while SQLite leaves that to the store's own row writer. The two SQL
 * overloads share the helpers for the subject list's JSON and for the dimension.
 */
#pragma once

// Attestation rows laid straight into each store's tables as its write path stores them, subject
// rows included, for the reads whose admission gates are not under test.

#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {

using records::Attestation;

// Keeps the row's order and any duplicates; a row without subjects gives an empty array, not null.
inline std::string subjects_json(const Attestation& row) {
  base::json::Array subjects;
  for (const std::string& s : row.subject_key_ids) subjects.emplace_back(s);
  return base::json::write_compact(base::json::Value(std::move(subjects)));
}

// A missing dimension and one that is not a string both come back as no value, so a malformed
// envelope can still be laid.
inline std::optional<std::string> dimension_of(const Attestation& row) {
  const base::json::Value* d = row.attestation_envelope.find("dimension");
  if (d == nullptr || !d->is_string()) return std::nullopt;
  return d->as_string();
}

// Nothing here looks for an earlier row, so laying one record twice leaves two copies and two
// index entries.
inline void lay(MemoryStore& store, const Attestation& row) {
  store.backend->with_state([&](memory::MemoryState& state) {
    for (const std::string& subject : federation::rules::attestation_subject_keys(row))
      state.attestation_subjects[subject].push_back(row.attestation_id);
    state.attestations.push_back(row);
  });
}
inline void lay(SqliteStore& store, const Attestation& row) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::AdmittedColumns columns;
    columns.envelope_text = base::json::write_compact(row.attestation_envelope);
    // The record carries the hash as hex text and the column takes its bytes, as decode($7, 'hex')
    // does in the PostgreSQL insert.
    columns.original_content_hash = base::hex_decode(row.original_content_hash);
    columns.subject_key_ids = subjects_json(row);
    columns.additional_scrubs = "[]";
    // A failed insert leaves the lambda here, so no subject rows are written for an attestation
    // that did not go in.
    ASSERT_TRUE(sqlite::insert_admitted_attestation_row(writer, row, columns, row.asserted_at));
    sqlite::write_attestation_subject_rows(writer, row, dimension_of(row), row.tier);
  });
}
inline void lay(PostgresStore& store, const Attestation& row) {
  auto connection = store.scratch->connect();
  // Numbers travel as text and are cast back in the statement; an absent one stays null instead of
  // becoming 0.
  const std::optional<std::string> weight =
      row.weight ? std::optional<std::string>(std::to_string(*row.weight)) : std::nullopt;
  const std::optional<std::string> rule =
      row.withdraws_admission_rule
          ? std::optional<std::string>(std::to_string(*row.withdraws_admission_rule))
          : std::nullopt;
  // $5 is used twice, so admitted_at equals asserted_at, the same time the SQLite overload passes
  // as its last argument.
  connection.exec(
      "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
      "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash, subject_key_ids, cohort_scope, tier, admitted_at, weight, "
      "withdraws_admission_rule, expires_at, pqc_completed_at) VALUES ($1, $2, $3, $4, $5, $6, "
      "decode($7, 'hex'), $8, $9, $10, $11, $12::jsonb, $13, $14, $5, $15::float8, $16::int, $17, "
      "$18)",
      {row.attestation_id, row.attesting_key_id, row.attested_key_id, row.attestation_type,
       row.asserted_at, base::json::write_compact(row.attestation_envelope),
       row.original_content_hash, row.scrub_signature_classical, row.scrub_key_id,
       row.scrub_timestamp, row.persist_row_hash, subjects_json(row), row.cohort_scope, row.tier,
       weight, rule, row.expires_at, row.pqc_completed_at});
  // A subject key that comes up twice for one attestation is skipped by ON CONFLICT instead of
  // failing the insert.
  for (const std::string& subject : federation::rules::attestation_subject_keys(row)) {
    connection.exec(
        "INSERT INTO fenralens.attestation_subjects (subject_key_id, dimension, asserted_at, "
        "attestation_id, tier, cohort_scope) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO "
        "NOTHING",
        {subject, dimension_of(row), row.asserted_at, row.attestation_id, row.tier,
         row.cohort_scope});
  }
}

}  // namespace fenra::store::test
