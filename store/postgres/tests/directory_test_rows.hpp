#pragma once

// What the PostgreSQL directory tests share: a freshly migrated database of the test's own with
// a directory over it and a plain connection for writing rows straight into tables, a key
// record the directory admits, and the refusal an operation throws. Every test that uses the
// fixture is skipped without a server and failed under CI.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::test {

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// A key record the directory admits: `pubkey_byte` fills its Ed25519 key, so keys built with
// different bytes never collide.
inline records::KeyRecord admissible_key(const std::string& key_id, std::uint8_t pubkey_byte) {
  records::KeyRecord record;
  record.key_id = key_id;
  const std::vector<std::uint8_t> pubkey(32, pubkey_byte);
  record.pubkey_ed25519_base64 = base::base64_encode(pubkey);
  record.algorithm = "hybrid";
  record.identity_type = "agent";
  record.identity_ref = "ref-" + key_id;
  record.valid_from = at("2026-01-02T03:04:05Z");
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"("})");
  record.original_content_hash = "00ff";
  record.scrub_signature_classical = "sig-" + key_id;
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at("2026-01-02T03:04:06Z");
  return record;
}

// The FederationError `body` throws; a body that returns fails the test.
template <typename Body>
records::FederationError refusal_of(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const records::FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "not refused";
  return records::FederationError::backend("not refused");
}

// A migrated scratch database named after `database_name`, the directory over it (`dir_`) and a
// connection of its own (`sql_`); seed() runs last in SetUp, once everything is open. Every
// connection closes before the database is dropped.
class MigratedDirectoryTest : public ::testing::Test {
 protected:
  // `create_options` are the CREATE DATABASE options of the scratch database (its collation).
  explicit MigratedDirectoryTest(std::string database_name, std::string create_options = {})
      : database_name_(std::move(database_name)), create_options_(std::move(create_options)) {}

  void SetUp() override {
    REQUIRE_SERVER();
    db_ = std::make_unique<ScratchDatabase>(database_name_, create_options_);
    backend_ = PostgresBackend::open(db_->url());
    {
      base::log::Capture quiet;
      run_migrations(*backend_);
    }
    dir_ = PostgresDirectory::create(backend_);
    sql_ = std::make_unique<PgConnection>(db_->connect());
    seed();
  }
  void TearDown() override {
    sql_.reset();
    dir_.reset();
    backend_.reset();
    db_.reset();
  }

  // The rows every test of the suite starts from.
  virtual void seed() {}

  std::unique_ptr<ScratchDatabase> db_;
  std::shared_ptr<PostgresBackend> backend_;
  std::shared_ptr<PostgresDirectory> dir_;
  std::unique_ptr<PgConnection> sql_;

 private:
  std::string database_name_;
  std::string create_options_;
};

}  // namespace fenra::store::postgres::test
