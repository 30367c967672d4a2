#pragma once

// The three directory backends behind one typed fixture, and the records the shared cases
// write. Each case gets a fresh directory: a memory backend, an in-memory SQLite store, or a
// freshly migrated PostgreSQL database of its own (the server that scripts/with-postgres starts;
// the case is skipped without one, and failed under CI where the server must be there).
//
// A store type names what its directory carries, so that a case shared by every backend can
// add the checks that only some of them can answer. Cases whose whole subject some backend
// does not carry run on a narrower list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

#ifdef FENRA_STORE_CASES_OVER_CAPSULE
// Defines the store wrapper OverCapsule<Store>.
#include FENRA_STORE_CASES_OVER_CAPSULE
#endif

namespace fenra::store::test {

// ---- The three backends ------------------------------------------------------------------------

// Each store also answers `subject_keys(id)`: the subject key ids its subject index holds for
// the attestation `id`, in text order, read past the directory (no operation reads the index
// on every backend), and `insert_local_batch(inputs)`: its directory's batched local write.

struct MemoryStore {
  // The key record's original_content_hash is stored as bytes, so it must be hex.
  static constexpr bool kContentHashAsBytes = false;
  static constexpr bool kNeedsServer = false;
  // The attestation census and the federation-tier attestation feed.
  static constexpr bool kAttestationFeed = true;
  std::shared_ptr<memory::MemoryBackend> backend;
  const memory::MemoryDirectory* directory = nullptr;  // owned by the fixture
  std::shared_ptr<const federation::FederationDirectory> open() {
    backend = std::make_shared<memory::MemoryBackend>();
    auto opened = memory::MemoryDirectory::create(backend);
    directory = opened.get();
    return opened;
  }
  std::vector<LocalWriteOutcome> insert_local_batch(
      const std::vector<records::LocalAttestationInput>& inputs) const {
    return directory->attestation_insert_local_batch(inputs);
  }
  std::vector<std::string> subject_keys(const std::string& id) const {
    std::vector<std::string> keys = backend->with_state([&](const memory::MemoryState& state) {
      std::vector<std::string> out;
      for (const auto& [subject, ids] : state.attestation_subjects) {
        for (const std::string& each : ids) {
          if (each == id) out.push_back(subject);
        }
      }
      return out;
    });
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

struct SqliteStore {
  // The key record's original_content_hash is stored as bytes, so it must be hex.
  static constexpr bool kContentHashAsBytes = true;
  static constexpr bool kNeedsServer = false;
  static constexpr bool kAttestationFeed = true;
  std::shared_ptr<sqlite::SqliteBackend> backend;
  const sqlite::SqliteDirectory* directory = nullptr;  // owned by the fixture
  std::shared_ptr<const federation::FederationDirectory> open() {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    backend = sqlite::open("sqlite::memory:", true);
    auto opened = sqlite::SqliteDirectory::create(backend);
    directory = opened.get();
    return opened;
  }
  std::vector<LocalWriteOutcome> insert_local_batch(
      const std::vector<records::LocalAttestationInput>& inputs) const {
    return directory->attestation_insert_local_batch(inputs);
  }
  std::vector<std::string> subject_keys(const std::string& id) const {
    return backend->run_reader_task([&](sqlite::Connection& connection) {
      sqlite::Statement select = connection.prepare_uncached(
          "SELECT subject_key_id FROM attestation_subjects WHERE attestation_id = ?1 ORDER BY "
          "subject_key_id");
      select.bind(1, id);
      std::vector<std::string> keys;
      while (select.step()) keys.push_back(select.column_text(0));
      return keys;
    });
  }
};

struct PostgresStore {
  // The key record's original_content_hash is stored as bytes, so it must be hex.
  static constexpr bool kContentHashAsBytes = true;
  static constexpr bool kNeedsServer = true;
  static constexpr bool kAttestationFeed = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<postgres::PostgresBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> open() {
    scratch.emplace("fenra_dir");
    backend = postgres::PostgresBackend::open(scratch->url());
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
    auto opened = postgres::PostgresDirectory::create(backend);
    directory = opened.get();
    return opened;
  }
  const postgres::PostgresDirectory* directory = nullptr;  // owned by the fixture
  std::vector<LocalWriteOutcome> insert_local_batch(
      const std::vector<records::LocalAttestationInput>& inputs) const {
    return directory->attestation_insert_local_batch(inputs);
  }
  std::vector<std::string> subject_keys(const std::string& id) const {
    const postgres::PgResult rows = scratch->connect().exec(
        "SELECT subject_key_id FROM fenralens.attestation_subjects WHERE attestation_id = $1 "
        "ORDER BY subject_key_id COLLATE \"C\"",
        {id});
    std::vector<std::string> keys;
    for (int row = 0; row < rows.rows(); ++row) keys.push_back(rows.text(row, 0));
    return keys;
  }
};

template <typename Store>
class DirectoryOnBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Store::kNeedsServer && postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    directory_ = store_.open();
  }
  // Destroyed before the store, which may drop the database.
  void TearDown() override { directory_.reset(); }

  const federation::FederationDirectory& dir() const { return *directory_; }

  Store store_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

#ifdef FENRA_STORE_CASES_OVER_CAPSULE
// The same cases through the engine's directory capsule and the directory ops proxy, over the
// two stores the engine runs on.
using AllBackends = ::testing::Types<OverCapsule<SqliteStore>, OverCapsule<PostgresStore>>;
#else
using AllBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
#endif
// The backends that write a trusted-local family once: a second write of its key is refused.
// The memory backend's local door replaces the row instead.
using RelationalBackends = ::testing::Types<SqliteStore, PostgresStore>;
// The backends that carry mesh entry.
using MeshEntryBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;

// ---- Communities: no community write is carried on every backend, so each store seeds its own
// row (founded and admitted 2026-01-01, no signature).

inline void seed(MemoryStore& store, const records::Community& c) {
  store.backend->with_state(
      [&](memory::MemoryState& state) { state.communities.insert_or_assign(c.community_key_id, c); });
}

inline std::string members_text(const records::Community& c) {
  const base::json::Value value = codecs::community_value(c);
  return base::json::write_compact(*value.as_object().find("members"));
}

inline void seed(SqliteStore& store, const records::Community& c) {
  store.backend->run_writer_task([&](sqlite::Connection& connection) {
    sqlite::Statement statement = connection.prepare(
        "INSERT INTO federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, "
        "'2026-01-01T00:00:00+00:00', ?4, 'h', '2026-01-01T00:00:00+00:00')");
    statement.bind(1, c.community_key_id)
        .bind(2, c.community_name)
        .bind(3, members_text(c))
        .bind(4, c.consensus_protocol);
    statement.step();
  });
}

inline void seed(PostgresStore& store, const records::Community& c) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_communities (community_key_id, community_name, members, "
      "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ($1, $2, $3::jsonb, "
      "'2026-01-01T00:00:00Z', $4, 'h', now())",
      {c.community_key_id, c.community_name, members_text(c), c.consensus_protocol});
}

// ---- Refusals -----------------------------------------------------------------------------------

// A store type that answers through the directory capsule says so with kOverCapsule: there every
// refusal arrives as federation_backend carrying the backend's own display text.
template <typename Store>
constexpr bool over_capsule() {
  if constexpr (requires { Store::kOverCapsule; }) {
    return Store::kOverCapsule;
  } else {
    return false;
  }
}
template <typename Store>
std::string refusal_kind(std::string_view kind) {
  return over_capsule<Store>() ? "federation_backend" : std::string(kind);
}
template <typename Store>
std::string refusal_text(std::string_view text) {
  return over_capsule<Store>() ? "backend: " + std::string(text) : std::string(text);
}

// ---- Records -----------------------------------------------------------------------------------

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

inline std::string pubkey_of(std::string_view key_id) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<unsigned char>(key_id.back()));
  }
  return base::base64_encode(bytes);
}

// A self-signed record that passes every admission check of the three backends. Instants carry
// microseconds at most, the precision the relational stores keep.
inline records::KeyRecord admissible(std::string key_id, std::string identity_type = "agent",
                                     std::string identity_ref = "ref-1") {
  records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = pubkey_of(key_id);
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = std::move(identity_ref);
  record.valid_from = at("2026-01-02T03:04:05Z");
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"(","n":1})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + key_id;
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at("2026-01-02T03:04:06.5Z");
  record.persist_row_hash = "whatever the sender claimed";
  return record;
}

inline void put(const federation::FederationDirectory& dir, const records::KeyRecord& record) {
  dir.put_public_key(records::SignedKeyRecord{record});
}

inline std::vector<std::string> key_ids(const std::vector<records::KeyRecord>& records) {
  std::vector<std::string> ids;
  for (const records::KeyRecord& record : records) ids.push_back(record.key_id);
  return ids;
}

inline std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) ids.push_back(row.attestation_id);
  return ids;
}

inline records::FamilyMember member(std::string key_id,
                                    std::optional<std::string> role = std::nullopt) {
  return records::FamilyMember{std::move(key_id), at("2026-02-01T00:00:00.25Z"), std::move(role)};
}

inline records::Family family(std::string key_id, std::vector<records::FamilyMember> members) {
  records::Family f;
  f.family_key_id = std::move(key_id);
  f.family_name = "the " + f.family_key_id;
  f.members = std::move(members);
  f.founded_at = at("2026-01-31T12:00:00Z");
  f.consensus_protocol = "quorum:2/3";
  f.persist_row_hash = "whatever the caller claimed";
  return f;
}

inline std::vector<std::string> family_ids(const std::vector<records::Family>& families) {
  std::vector<std::string> ids;
  for (const records::Family& f : families) ids.push_back(f.family_key_id);
  return ids;
}

// The error `body` throws; a failure of the case when it throws none.
template <typename Body>
records::FederationError refusal_of(Body&& body) {
  try {
    body();
  } catch (const records::FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "not refused";
  return records::FederationError::backend("not refused");
}

}  // namespace fenra::store::test
