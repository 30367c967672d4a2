/*
 * Runs the signed wire index functions against a migrated in-memory SQLite database and reads back
 * the rows they leave. StoredRecords stands in for the record directory: a test puts content
 * hashes in its map, hands its source() callback to an upsert, and the upsert asks that callback
 * for the hash to index under a kind and record key. index_rows then shows the table's contents,
 * while a log capture shows what was reported. The last two tests make the index write and the
 * hash read fail in turn, and expect one error event and no exception in either case.
 */
#include "fenra/store/sqlite/wire_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {
namespace {

// Compared with the logged message as a whole, so a change of wording or spacing on either side
// fails the two failure tests.
constexpr std::string_view kFailureMessage =
    "signed_wire_index update failed AFTER a durable primary write (#668): the row is stored but "
    "absent from incremental content-hash lookup until rebuild_signed_wire_index or the "
    "self-healing point read repairs it";

// The read pool is left empty because each plain :memory: connection opens its own private
// database, so a second connection would not see the migrated tables. Tests therefore do their
// reads through run_writer_task as well.
std::shared_ptr<SqliteBackend> migrated_backend() {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  {
    base::log::Capture quiet;  // the runner logs every migration it applies
    run_sqlite_migrations(db);
  }
  return std::make_shared<SqliteBackend>(std::make_shared<Writer>(std::move(db)),
                                         std::make_shared<ReadPool>(std::vector<Connection>{}));
}

// The directory's view of what is stored, as (kind, record key) -> content hash.
struct StoredRecords {
  std::map<std::pair<std::string, std::string>, std::string> hashes;
  // Every lookup is noted here before the map is searched, misses included, so an empty list
  // proves that the callback was never called.
  std::vector<std::pair<std::string, std::string>> asked;

  // The callback holds a pointer to this object, so the object must outlive it and stay in place.
  // Hashes added to the map after the call are still found.
  WireContentHash source() {
    return
        [this](std::string_view kind, std::string_view record_key) -> std::optional<std::string> {
          asked.emplace_back(kind, record_key);
          auto it = hashes.find({std::string(kind), std::string(record_key)});
          if (it == hashes.end()) return std::nullopt;
          return it->second;
        };
  }
};

// Sorting by kind and then hash gives a fixed row order, which lets tests compare the whole table
// with a literal.
std::vector<std::vector<std::string>> index_rows(SqliteBackend& backend) {
  return backend.run_writer_task([](Connection& db) {
    std::vector<std::vector<std::string>> rows;
    Statement s = db.prepare_uncached(
        "SELECT kind, content_hash, record_key FROM signed_wire_index ORDER BY kind, "
        "content_hash");
    while (s.step()) rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
    return rows;
  });
}

TEST(WireRecordKey, IsCompactJsonWithNamesInByteOrder) {
  EXPECT_EQ(wire_record_key({{"key_id", "k-1"}}), R"({"key_id":"k-1"})");
  EXPECT_EQ(wire_record_key({{"transport_kind", "lxmf"}, {"occurrence_key_id", "o\"1"}}),
            R"({"occurrence_key_id":"o\"1","transport_kind":"lxmf"})");
  // Order is by byte value and not alphabetical without case: B is 0x42 and b is 0x62, so B comes
  // first although it was passed second.
  EXPECT_EQ(wire_record_key({{"b", "2"}, {"B", "1"}}), R"({"B":"1","b":"2"})");
}

TEST(UpsertSignedWireIndex, RepeatedUpsertsConvergeOnOneRowPerHash) {
  auto backend = migrated_backend();
  StoredRecords stored;
  const std::string key = wire_record_key({{"attestation_id", "att-1"}});
  const std::string other_key = wire_record_key({{"attestation_id", "att-2"}});
  stored.hashes[{"Attestation", key}] = "aa11";
  stored.hashes[{"Attestation", other_key}] = "aa11";  // same bytes under another row

  upsert_signed_wire_index(*backend, stored.source(), "Attestation", key);
  upsert_signed_wire_index(*backend, stored.source(), "Attestation", key);
  EXPECT_EQ(index_rows(*backend),
            (std::vector<std::vector<std::string>>{{"Attestation", "aa11", key}}));

  // A row is identified by kind and hash, so the second record with hash aa11 adds no row. It
  // takes over the existing one, whose record key changes from att-1 to att-2.
  upsert_signed_wire_index(*backend, stored.source(), "Attestation", other_key);
  EXPECT_EQ(index_rows(*backend),
            (std::vector<std::vector<std::string>>{{"Attestation", "aa11", other_key}}));
}

TEST(UpsertSignedWireIndex, NothingStoredMeansNothingIndexedAndNothingLogged) {
  auto backend = migrated_backend();
  StoredRecords stored;
  base::log::Capture capture;
  upsert_signed_wire_index(*backend, stored.source(), "Family",
                           wire_record_key({{"family_key_id", "fam"}}));
  // An unknown kind ends the same way as a known kind with no stored record: no row, no event and
  // no exception.
  upsert_signed_wire_index(*backend, stored.source(), "NotAKind", "{}");
  EXPECT_TRUE(index_rows(*backend).empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(UpsertSignedWireIndex, KeyRecordsAreIndexedUnderTheirKeyId) {
  auto backend = migrated_backend();
  StoredRecords stored;
  // The key is spelled out as JSON instead of built with wire_record_key, which pins the exact
  // text that upsert_key_wire_index has to derive from the bare key id.
  stored.hashes[{"Key", R"({"key_id":"node-abc"})"}] = "bb22";
  upsert_key_wire_index(*backend, stored.source(), "node-abc");
  EXPECT_EQ(index_rows(*backend),
            (std::vector<std::vector<std::string>>{{"Key", "bb22", R"({"key_id":"node-abc"})"}}));
}

TEST(IndexHoldsBytesClaim, OnlyFederationScopeClaimsAreIndexed) {
  auto backend = migrated_backend();
  StoredRecords stored;
  // The scope must match exactly: the capitalised Federation and the empty string are turned away
  // like the other names.
  const char* scopes[] = {"self",    "family",    "community",  "affiliations",
                          "species", "biosphere", "Federation", ""};
  for (const char* scope : scopes) {
    const std::string id = std::string("claim-") + scope;
    // A hash is stored for each claim, so an index that stays empty is due to the scope and not to
    // a missing record.
    stored.hashes[{"Attestation", wire_record_key({{"attestation_id", id}})}] = "cc33";
    index_holds_bytes_claim(*backend, stored.source(), id, scope);
  }
  EXPECT_TRUE(stored.asked.empty()) << "a claim outside federation scope is not even looked up";
  EXPECT_TRUE(index_rows(*backend).empty());

  stored.hashes[{"Attestation", R"({"attestation_id":"claim-fed"})"}] = "dd44";
  index_holds_bytes_claim(*backend, stored.source(), "claim-fed", "federation");
  EXPECT_EQ(index_rows(*backend),
            (std::vector<std::vector<std::string>>{
                {"Attestation", "dd44", R"({"attestation_id":"claim-fed"})"}}));
}

// A failed ASSERT returns from this helper only and the calling test carries on. The size check
// must come first because the lines after it read events[0]. Fields are compared as a vector, so
// their order counts too.
void expect_one_failure_event(const base::log::Capture& capture, std::string_view kind,
                              std::string_view record_key, std::string_view error) {
  const std::vector<base::log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kError);
  EXPECT_EQ(events[0].target, "fenra_persist::store::sqlite");
  EXPECT_EQ(events[0].message, kFailureMessage);
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{{"kind", std::string(kind)},
                                                {"record_key", std::string(record_key)},
                                                {"error", std::string(error)}}));
}

TEST(UpsertSignedWireIndex, AFailingStatementIsLoggedAndAbsorbed) {
  auto backend = migrated_backend();
  // The trigger's RAISE text becomes SQLite's error message, which is why disk full turns up at
  // the end of the expected error field.
  backend->run_writer_task([](Connection& db) {
    // A primary row committed before the index write, and an index that refuses writes.
    db.execute_batch(
        "CREATE TABLE primary_rows (id TEXT PRIMARY KEY);"
        "INSERT INTO primary_rows VALUES ('fam-1');"
        "CREATE TRIGGER refuse BEFORE INSERT ON signed_wire_index "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  StoredRecords stored;
  const std::string key = wire_record_key({{"family_key_id", "fam-1"}});
  stored.hashes[{"Family", key}] = "ee55";

  base::log::Capture capture;
  upsert_signed_wire_index(*backend, stored.source(), "Family", key);  // does not throw

  expect_one_failure_event(capture, "Family", key, "backend: signed_wire_index upsert: disk full");
  EXPECT_TRUE(index_rows(*backend).empty());
  backend->run_writer_task([](Connection& db) {
    // RAISE(ABORT) undoes the failing statement but leaves an open transaction open. The writer
    // connection is shared by later tasks, so none may remain on it after the failure.
    EXPECT_FALSE(db.in_transaction());
    Statement s = db.prepare_uncached("SELECT COUNT(*) FROM primary_rows");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_int64(0), 1);
  });
}

TEST(UpsertSignedWireIndex, AFailingHashReadIsLoggedAndWritesNothing) {
  auto backend = migrated_backend();
  // Here the failure comes from the callback, before there is a hash to write, and it must be
  // absorbed just like a failing statement.
  const WireContentHash failing = [](std::string_view,
                                     std::string_view) -> std::optional<std::string> {
    throw records::FederationError::backend("lookup_public_key: database is locked");
  };
  base::log::Capture capture;
  upsert_key_wire_index(*backend, failing, "node-abc");
  expect_one_failure_event(capture, "Key", R"({"key_id":"node-abc"})",
                           "backend: lookup_public_key: database is locked");
  EXPECT_TRUE(index_rows(*backend).empty());
}

}  // namespace
}  // namespace fenra::store::sqlite
