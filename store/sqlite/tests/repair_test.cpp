/*
 * Exercises two in-place repairs of SQLite databases written by older releases: one rewrites
 * timestamp column defaults that use the subsec modifier, the other replaces the '__this_node__'
 * minter in four community-key tables. Helpers build a database in the old state and take
 * snapshots of its schema text or minter columns; a test then runs a repair and compares a second
 * snapshot with the first or with a literal list. Refusal tests also check the error kind, the
 * exact message and that no transaction stays open. Expectations about subsec branch on the SQLite
 * library loaded at run time.
 */
#include "fenra/store/sqlite/repair.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"

namespace fenra::store::sqlite {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

// Two tables with the obsolete default, one without it, and an index (never rewritten).
constexpr const char* kLegacySchema =
    "CREATE TABLE t1(id INTEGER PRIMARY KEY, at TEXT NOT NULL DEFAULT (datetime('now', 'subsec')));"
    "CREATE TABLE t2(k TEXT, seen TEXT DEFAULT (datetime('now', 'subsec')), "
    "  gone TEXT DEFAULT (datetime('now', 'subsec')));"
    "CREATE TABLE t3(k TEXT DEFAULT 'plain');"
    "CREATE INDEX t2_seen ON t2(seen);";

// The library number packs major, minor and patch as 3 * 1000000 + 42 * 1000 + 0 = 3042000. It is
// read from the loaded library, not from the header macro, because evaluating the modifier depends
// on the code that runs.
bool library_evaluates_subsec() { return sqlite3_libversion_number() >= 3042000; }

// Sorting by name gives fixed positions, so t1 is element 0 of the legacy schema and two snapshots
// can be compared as whole vectors.
std::vector<std::string> table_sql(Connection& c) {
  Statement s =
      c.prepare_uncached("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.column_text(0));
  return out;
}

std::int64_t int_of(Connection& c, const char* sql) {
  Statement s = c.prepare_uncached(sql);
  s.step();
  return s.column_int64(0);
}

// An in-memory database is private to its connection, so a test that needs two connections on one
// schema passes a file path.
Connection legacy_db(const std::string& path = ":memory:") {
  Connection c = Connection::open(path, kFlags);
  c.execute_batch(kLegacySchema);
  return c;
}

TEST(PortableDefaultRepair, RewritesEveryLegacyTableOnceAndDefaultsThenWork) {
  const std::string path = ::testing::TempDir() + "repair-" + std::to_string(::getpid()) + ".db";
  // A leftover file would already hold t1 and make the schema batch fail.
  std::remove(path.c_str());
  Connection c = legacy_db(path);
  // A second connection that has already loaded the old schema, as a reader would have.
  Connection other = Connection::open(path, kFlags);
  // SQLite loads a schema lazily, so without this read the connection would first see the repaired
  // text and the reload below would go untested.
  int_of(other, "SELECT count(*) FROM t1");
  if (!library_evaluates_subsec()) {
    // Before 3.42 the unknown modifier turns the default into NULL, which the NOT NULL on t1.at
    // refuses.
    EXPECT_THROW(other.execute_batch("INSERT INTO t1(id) VALUES (1)"), SqliteError);
  }

  // The result counts tables, not columns: t1 has one obsolete default and t2 has two, which makes
  // three columns but 2 tables.
  EXPECT_EQ(repair_portable_defaults(c, kPortableTimestampDefault), 2);
  for (const std::string& sql : table_sql(c)) {
    EXPECT_EQ(sql.find("subsec"), std::string::npos) << sql;
  }
  EXPECT_NE(table_sql(c)[0].find("DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))"),
            std::string::npos);
  EXPECT_EQ(int_of(c, "PRAGMA writable_schema"), 0);
  EXPECT_EQ(repair_portable_defaults(c, kPortableTimestampDefault), 0);  // nothing left

  // The cookie bump made the other connection reload: its insert now gets the new default,
  // in the text form the old default produced where it evaluated.
  other.execute_batch("INSERT INTO t1(id) VALUES (2)");
  Statement at = other.prepare("SELECT at FROM t1 WHERE id = 2");
  ASSERT_TRUE(at.step());
  EXPECT_TRUE(std::regex_match(at.column_text(0),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
      << at.column_text(0);
  at.reset();
  std::remove(path.c_str());
}

TEST(PortableDefaultRepair, ConnectionRefusingSchemaWritesLeavesSchemaAsShipped) {
  Connection c = legacy_db();
  const auto before = table_sql(c);
  base::log::Capture capture;
  if (library_evaluates_subsec()) {
    // The refusal is tolerated where the library evaluates the modifier: nothing is rewritten, so
    // the result is 0 and the single warning reports both legacy tables as remaining.
    EXPECT_EQ(repair_portable_defaults(c, kPortableTimestampDefault, RepairFault::kRefuse), 0);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, base::log::Level::kWarn);
    EXPECT_EQ(capture.events()[0].target, "fenra_persist::store::sqlite");
    EXPECT_EQ(capture.events()[0].fields, (std::vector<base::log::EventField>{{"remaining", "2"}}));
    EXPECT_EQ(capture.events()[0].message,
              "portable-default repair refused by this SQLite connection; the modifier evaluates "
              "here (>= 3.42) so writes proceed — schema text left as shipped (#845)");
  } else {
    try {
      repair_portable_defaults(c, kPortableTimestampDefault, RepairFault::kRefuse);
      FAIL() << "no refusal";
    } catch (const RepairError& e) {
      EXPECT_EQ(e.kind(), RepairError::Kind::kSchemaWritesRefused);
      EXPECT_EQ(e.what(),
                "this SQLite (" + std::string(sqlite3_libversion()) +
                    ") evaluates the subsec modifier to NULL and the connection refuses schema "
                    "writes (writable_schema stays 0). Every insert relying on a defaulted "
                    "timestamp column would fail NOT NULL. Upgrade libsqlite3 to >= 3.42 or "
                    "allow writable_schema (#845)");
    }
  }
  EXPECT_EQ(table_sql(c), before);
  EXPECT_FALSE(c.in_transaction());
}

TEST(PortableDefaultRepair, FaultAfterEnablingRollsBackAndSwitchesSchemaWritesOff) {
  Connection c = legacy_db();
  const auto before = table_sql(c);
  // An unchanged schema cookie means other connections have no reason to reload after the failed
  // attempt.
  const auto cookie = int_of(c, "PRAGMA schema_version");
  try {
    repair_portable_defaults(c, kPortableTimestampDefault, RepairFault::kFailAfterEnable);
    FAIL() << "no fault";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.kind(), RepairError::Kind::kInjectedFault);
    EXPECT_STREQ(e.what(), "injected fault after writable_schema = ON");
  }
  EXPECT_EQ(table_sql(c), before);
  EXPECT_EQ(int_of(c, "PRAGMA writable_schema"), 0);
  EXPECT_EQ(int_of(c, "PRAGMA schema_version"), cookie);
  EXPECT_FALSE(c.in_transaction());
}

TEST(PortableDefaultRepair, DefensiveConnectionIsRepairedAndDefensiveAgain) {
  Connection c = legacy_db();
  // Defensive mode makes SQLite ignore writable_schema = ON, so the repair has to lift it for the
  // rewrite and put it back.
  ASSERT_EQ(sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr), SQLITE_OK);
  EXPECT_EQ(repair_portable_defaults(c, kPortableTimestampDefault), 2);
  int defensive = -1;
  // A negative argument leaves the setting alone and just reports it through the pointer.
  sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);
}

// A migrated database holding community data-key rows that an older release stamped with the
// minter sentinel, beside rows of another minter that the repair must leave alone.
Connection sentinel_db() {
  Connection c = Connection::open(":memory:", kFlags);
  {
    base::log::Capture quiet;
    run_sqlite_migrations(c);
  }
  // Five rows carry the sentinel: one epoch row, one key, two member grants and one blob binding.
  // The 'peer-minter' and 'author-key' rows are the controls.
  c.execute_batch(
      "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id) VALUES "
      "('c1', '__this_node__'), ('c1', 'peer-minter');"
      "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
      "wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
      "'aes256_gcm_content_master', 'w');"
      "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, "
      "epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
      "'m1', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'g'), ('c1', '__this_node__', 0, 'm2', "
      "'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'g');"
      "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
      "minter_key_id, epoch) VALUES (zeroblob(32), 'c1', '__this_node__', 0), "
      "(x'0101010101010101010101010101010101010101010101010101010101010101', 'c1', "
      "'author-key', 0);");
  return c;
}

// The table prefix keeps equal minters of different tables apart. Tables come in list order and
// minters sorted within each, giving seven strings for sentinel_db.
std::vector<std::string> minters(Connection& c) {
  std::vector<std::string> out;
  for (const char* table :
       {"federation_community_dek_epoch", "federation_community_dek",
        "federation_community_dek_member_grants", "federation_community_blob_epoch"}) {
    Statement s = c.prepare_uncached(std::string("SELECT minter_key_id FROM ") + table +
                                     " ORDER BY minter_key_id");
    while (s.step()) out.push_back(std::string(table) + ":" + s.column_text(0));
  }
  return out;
}

TEST(MinterSentinelRepair, ResolvesEverySentinelToTheNodeKeyOnceAndLeavesOthers) {
  Connection c = sentinel_db();
  EXPECT_EQ(repair_minter_sentinel(c, std::string("node-key")), 5);
  EXPECT_EQ(minters(c), (std::vector<std::string>{
                            "federation_community_dek_epoch:node-key",
                            "federation_community_dek_epoch:peer-minter",
                            "federation_community_dek:node-key",
                            "federation_community_dek_member_grants:node-key",
                            "federation_community_dek_member_grants:node-key",
                            "federation_community_blob_epoch:author-key",
                            "federation_community_blob_epoch:node-key",
                        }));
  EXPECT_EQ(repair_minter_sentinel(c, std::string("node-key")), 0);  // nothing left to do
  EXPECT_FALSE(c.in_transaction());
}

TEST(MinterSentinelRepair, WithoutAKeyOrWithRowsLeftItRefusesAndChangesNothing) {
  {
    Connection clean = Connection::open(":memory:", kFlags);
    base::log::Capture quiet;
    run_sqlite_migrations(clean);
    // A missing key is no error while no row carries the sentinel.
    EXPECT_EQ(repair_minter_sentinel(clean, std::nullopt), 0);
  }
  struct Case {
    std::optional<std::string> node_key_id;
    bool block_one_table;  // a trigger keeps the blob binding's sentinel in place
    std::string expected;
  };
  const std::string tail =
      " (None = no Ed25519 identity to resolve to); a minter of nobody cannot be served "
      "(FenraPersist#848, BLOB_REPLICATION.md \u00a716)";
  const Case cases[] = {
      {std::nullopt, false,
       "5 community-DEK row(s) still carry the V145 minter sentinel after resolution to None" +
           tail},
      {std::string("node-key"), true,
       "1 community-DEK row(s) still carry the V145 minter sentinel after resolution to "
       "Some(\"node-key\")" +
           tail},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    Connection c = sentinel_db();
    if (test.block_one_table) {
      // RAISE(IGNORE) skips the row without an error, so the update succeeds yet one of the five
      // sentinels stays, which is the count in the second message.
      c.execute_batch(
          "CREATE TRIGGER keep_sentinel BEFORE UPDATE OF minter_key_id ON "
          "federation_community_blob_epoch BEGIN SELECT RAISE(IGNORE); END;");
    }
    const auto before = minters(c);
    try {
      repair_minter_sentinel(c, test.node_key_id);
      // Unlike FAIL, this does not leave the function, so the state checks below and the next case
      // still run.
      ADD_FAILURE() << "no refusal";
    } catch (const RepairError& e) {
      EXPECT_EQ(e.kind(), RepairError::Kind::kMinterSentinelLeft);
      EXPECT_EQ(e.what(), test.expected);
    }
    EXPECT_EQ(minters(c), before);  // the rewrites of the other tables were rolled back
    EXPECT_FALSE(c.in_transaction());
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
