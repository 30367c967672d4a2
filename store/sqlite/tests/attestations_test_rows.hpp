#pragma once

// Shared by the attestation tests: a migrated store with three registered keys, and a seeding
// insert of attestation rows of either tier. The store's federation-tier write runs the whole
// admission chain, so the tests place rows directly, with every column bound, and read them back
// through the store's listings.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite::attestation_test {

// One row of federation_attestations; change fields for other shapes.
struct SeedRow {
  std::string id = "";
  std::string attester = "k-a";
  std::string attested = "k-b";
  std::string type = "scores";
  std::string asserted_at = "2026-01-01T00:00:00+00:00";
  std::optional<std::string> expires_at = std::nullopt;
  std::string envelope = R"({"dimension":"d"})";
  std::string tier = "federation";
  std::string cohort = "federation";
  std::optional<std::int64_t> rule = std::nullopt;
  std::optional<std::string> pqc_completed_at = "2026-01-01T00:00:00+00:00";
  std::string subject_key_ids = "[]";
};

inline void insert_row(Connection& db, const SeedRow& row) {
  static constexpr std::uint8_t kHash[] = {0xab, 0x01};
  db.prepare_uncached(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, weight, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
        "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, "
        "promoted_at, additional_scrubs, admitted_at) VALUES (?1, ?2, ?3, ?4, 0.5, ?5, ?6, ?7, "
        "?8, 'sig', NULL, ?2, ?5, ?9, ?10, ?11, ?12, ?13, ?14, NULL, '[]', ?5)")
      .bind(1, row.id)
      .bind(2, row.attester)
      .bind(3, row.attested)
      .bind(4, row.type)
      .bind(5, row.asserted_at)
      .bind(6, row.expires_at)
      .bind(7, row.envelope)
      .bind_blob(8, kHash)
      .bind(9, row.pqc_completed_at)
      .bind(10, "hash-" + row.id)
      .bind(11, row.subject_key_ids)
      .bind(12, row.rule)
      .bind(13, row.cohort)
      .bind(14, row.tier)
      .run();
}

inline std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) ids.push_back(row.attestation_id);
  return ids;
}

// A fresh in-memory store (reads run on the writer) with keys k-a, k-b and k-c.
class AttestationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = key_test::memory_store();
    directory_ = SqliteDirectory::create(backend_);
    backend_->run_writer_task([](Connection& db) {
      for (const char* key : {"k-a", "k-b", "k-c"}) {
        key_test::insert_key_row(db, key_test::key_record(key));
      }
    });
  }

  template <typename F>
  decltype(auto) on_writer(F&& fn) {
    return backend_->run_writer_task(std::forward<F>(fn));
  }

  void seed(const SeedRow& row) {
    on_writer([&](Connection& db) { insert_row(db, row); });
  }
  void seed_rows(const std::vector<SeedRow>& rows) {
    for (const SeedRow& row : rows) seed(row);
  }

  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<SqliteDirectory> directory_;
};

}  // namespace fenra::store::sqlite::attestation_test
