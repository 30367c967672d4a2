/*
 * Exercises the SQLite migration runner against small hand-made migration sets, and the embedded
 * set against a new database. Tests open a private in-memory database, run a set, sometimes alter
 * the history table or schema by hand, then run again and compare the returned versions, the error
 * kind and text, and the schema left behind. The history table is the state that links one run to
 * the next: a run checks it against the set it is given and applies what is not yet recorded.
 * Refusals are checked by comparing the database before and after, so a run that throws but still
 * writes something fails the test.
 */
#include "fenra/store/sqlite/migrate.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

constexpr EmbeddedMigration kA{1, "a", "CREATE TABLE a(x INTEGER);"};
// V3 is absent from the set, so a run that returns 1, 2, 4 also shows that a hole in the version
// numbers themselves is accepted.
constexpr EmbeddedMigration kB{2, "b", "CREATE TABLE b(y INTEGER REFERENCES a(x));"};
// A script without any statement still has to get a history row and appear among the applied
// versions.
constexpr EmbeddedMigration kD{4, "d", "-- comments only\n"};
constexpr EmbeddedMigration kSet[] = {kD, kA, kB};  // out of order on purpose

Connection fresh() {
  Connection c = Connection::open(":memory:", kFlags);
  c.execute_batch("PRAGMA foreign_keys = ON;");
  return c;
}

// Flattens each result row into one string with '|' between columns, so a whole result compares as
// a vector: version 70 with checksum '123' becomes "70|123". A SQL NULL becomes "NULL", the same
// as the text 'NULL', and a '|' inside a value is not escaped, so queries should avoid data where
// that matters.
std::vector<std::string> column_strings(Connection& c, const std::string& sql) {
  Statement s = c.prepare_uncached(sql);
  std::vector<std::string> out;
  while (s.step()) {
    std::string row;
    for (int i = 0; i < s.column_count(); ++i) {
      if (i > 0) row += '|';
      switch (s.column_type(i)) {
        case ColumnType::kNull:
          row += "NULL";
          break;
        case ColumnType::kInteger:
          row += std::to_string(s.column_int64(i));
          break;
        default:
          row += s.column_text(i);
      }
    }
    out.push_back(row);
  }
  return out;
}

// The schema and every history row: what a refused run must leave exactly as it was.
std::vector<std::string> snapshot(Connection& c,
                                  const std::string& table = "fenra_schema_history") {
  // Ordering by name keeps two snapshots comparable. The automatic index SQLite makes for a
  // non-INTEGER primary key is listed too, with a NULL sql column, which column_strings can
  // render.
  auto out = column_strings(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // Selecting all columns brings in applied_on, so a run that merely rewrote a timestamp would
  // show up as a difference.
  for (auto& row : column_strings(c, "SELECT * FROM " + table + " ORDER BY version")) {
    out.push_back(row);
  }
  return out;
}

TEST(MigrationRunner, AppliesPendingInVersionOrderAndRecordsEach) {
  Connection c = fresh();
  MigrationSettings settings{"legacy_history"};
  // The result lists the versions applied by this run in the order they ran, not in the order of
  // the array, which starts with V4.
  EXPECT_EQ(run_sqlite_migrations(c, settings, kSet), (std::vector<std::int32_t>{1, 2, 4}));

  // The history table in the form earlier databases carry it.
  EXPECT_EQ(column_strings(c, "SELECT sql FROM sqlite_master WHERE name = 'legacy_history'"),
            std::vector<std::string>{"CREATE TABLE legacy_history(\n"
                                     "             version int4 PRIMARY KEY,\n"
                                     "             name VARCHAR(255),\n"
                                     "             applied_on VARCHAR(255),\n"
                                     "             checksum VARCHAR(255))"});
  Statement rows = c.prepare_uncached(
      "SELECT version, name, applied_on, checksum, typeof(checksum) FROM legacy_history "
      "ORDER BY version");
  for (const EmbeddedMigration& m : {kA, kB, kD}) {
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.column_int64(0), m.version);
    EXPECT_EQ(rows.column_text(1), m.name);
    EXPECT_NO_THROW(base::parse_rfc3339(rows.column_text(2)));
    EXPECT_EQ(rows.column_text(3), std::to_string(migration_checksum(m.version, m.name, m.script)));
    // Checksums can exceed the signed 64-bit range of a SQLite integer, as 13308137435046530964
    // does in the repair test below, so the decimal digits have to be kept as text.
    EXPECT_EQ(rows.column_text(4), "text");
  }
  EXPECT_FALSE(rows.step());
  // V4 ran after V1 and V2 had created their tables.
  EXPECT_EQ(column_strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"a", "b", "legacy_history"}));
}

TEST(MigrationRunner, UpToDateRunAppliesNothingLogsAndStillWritesTimingLine) {
  // The process id keeps parallel test processes off one another's file. The variable set below
  // carries a literal {pid}, which the runner must replace with the same number for this path to
  // exist.
  const std::string log_path =
      ::testing::TempDir() + "fenra-migration-timing-" + std::to_string(::getpid()) + ".log";
  // Both runs add their line to one file, so a leftover from an earlier process with the same id
  // would break the count of two.
  std::remove(log_path.c_str());
  ::setenv("FENRA_PERSIST_MIGRATION_TIMING_LOG",
           (::testing::TempDir() + "fenra-migration-timing-{pid}.log").c_str(), 1);
  Connection c = fresh();
  run_sqlite_migrations(c, {}, kSet);
  // Capturing starts after the first run, so the message looked for below can come from the second
  // run alone.
  base::log::Capture capture;
  EXPECT_TRUE(run_sqlite_migrations(c, {}, kSet).empty());
  ::unsetenv("FENRA_PERSIST_MIGRATION_TIMING_LOG");

  bool logged = false;
  for (const auto& event : capture.events()) logged |= event.message == "no migrations to apply";
  EXPECT_TRUE(logged);

  std::ifstream log(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Group 1 is the applied count and group 2 the comma-separated versions. The second group may be
  // empty, because a run that applies nothing writes "applied_versions":"".
  const std::regex shape(
      R"re(\{"unix_ms":\d+,"backend":"sqlite","total_wall_us":\d+,"applied_count":(\d+),"applied_versions":"([0-9,]*)"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[2], "1,2,4");
  ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[2], "");
  std::remove(log_path.c_str());
}

TEST(MigrationRunner, RefusesHistoryThatDisagreesWithTheEmbeddedSet) {
  struct Case {
    const char* what;
    const char* tamper;  // run on a database migrated with kSet
    MigrationError::Kind kind;
    const char* message;
  };
  // Divergence messages give the name from the history row first and the embedded one second,
  // which is why the renamed case reads V2__bb against V2__b. In the gap case V4 is still
  // recorded, so the missing V2 is refused instead of being applied late.
  const Case cases[] = {
      {"newer release", "INSERT INTO fenra_schema_history VALUES (176, 'future', 'x', '1')",
       MigrationError::Kind::kMissingFromFilesystem,
       "migration V176__future is missing from the filesystem"},
      {"history gap", "DELETE FROM fenra_schema_history WHERE version = 2",
       MigrationError::Kind::kNotApplied, "found migration on file system V2__b not applied"},
      {"edited script", "UPDATE fenra_schema_history SET checksum = '12345' WHERE version = 2",
       MigrationError::Kind::kDivergent,
       "applied migration V2__b is different than filesystem one V2__b"},
      {"renamed", "UPDATE fenra_schema_history SET name = 'bb' WHERE version = 2",
       MigrationError::Kind::kDivergent,
       "applied migration V2__bb is different than filesystem one V2__b"},
      {"unreadable checksum", "UPDATE fenra_schema_history SET checksum = NULL WHERE version = 1",
       MigrationError::Kind::kDivergent,
       "applied migration V1__a is different than filesystem one V1__a"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Connection c = fresh();
    run_sqlite_migrations(c, {}, kSet);
    c.execute_batch(test.tamper);
    // Taken after the tampering: the refused run must not repair the altered history either.
    const auto before = snapshot(c);
    try {
      run_sqlite_migrations(c, {}, kSet);
      // A non-fatal failure lets the snapshot comparison and the remaining cases still run.
      ADD_FAILURE() << "no refusal";
    } catch (const MigrationError& e) {
      EXPECT_EQ(e.kind(), test.kind);
      EXPECT_STREQ(e.what(), test.message);
    }
    EXPECT_EQ(snapshot(c), before);
  }
}

TEST(MigrationRunner, FailedMigrationRollsBackOnlyItselfAndTheNextRunResumes) {
  // The first statement succeeds and the second fails, so table b would remain if the script were
  // not rolled back as a whole.
  constexpr EmbeddedMigration kBroken{2, "b", "CREATE TABLE b(y); INSERT INTO missing VALUES (1);"};
  constexpr EmbeddedMigration kC{3, "c", "CREATE TABLE c(z);"};
  const EmbeddedMigration broken_set[] = {kA, kBroken, kC};
  Connection c = fresh();
  try {
    run_sqlite_migrations(c, {}, broken_set);
    FAIL() << "no error";
  } catch (const MigrationError& e) {
    EXPECT_EQ(e.kind(), MigrationError::Kind::kApply);
    EXPECT_STREQ(e.what(), "error applying migration V2__b");
    EXPECT_EQ(e.cause(), "no such table: missing");
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(column_strings(c, "SELECT version FROM fenra_schema_history"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(column_strings(c, "SELECT name FROM sqlite_master WHERE name IN ('b', 'c')").empty());

  // V2 now has a different script under the same version and name. That is no divergence, since
  // the failed attempt left no history row to compare with.
  const EmbeddedMigration fixed_set[] = {kA, kB, kC};
  EXPECT_EQ(run_sqlite_migrations(c, {}, fixed_set), (std::vector<std::int32_t>{2, 3}));
}

TEST(MigrationRunner, FirstMigrationFailingLeavesAForeignDatabaseUntouched) {
  Connection c = fresh();
  c.execute_batch("CREATE TABLE a(other TEXT); INSERT INTO a VALUES ('theirs');");
  // The snapshot helper cannot serve here, as it reads the history table, which must not exist
  // before or after this run.
  const auto before = column_strings(c, "SELECT type, name, sql FROM sqlite_master");
  try {
    run_sqlite_migrations(c, {}, kSet);
    FAIL() << "no error";
  } catch (const MigrationError& e) {
    EXPECT_EQ(e.kind(), MigrationError::Kind::kAssertTable);
    EXPECT_STREQ(e.what(), "error asserting migrations table");
    EXPECT_EQ(e.cause(),
              "the database holds 1 table(s) of another program (first: 'a') and no migration "
              "history table 'fenra_schema_history'; it is not migrated beside them");
  }
  // Not even the history table is left behind.
  EXPECT_EQ(column_strings(c, "SELECT type, name, sql FROM sqlite_master"), before);
}

TEST(MigrationRunner, TwoScriptsOfOneVersionRefuseTheRunBeforeAnythingIsWritten) {
  constexpr EmbeddedMigration kOtherB{2, "b_again", "CREATE TABLE b2(z INTEGER);"};
  // Contains all of kSet, so on the already migrated database the history agrees and the repeated
  // version is the sole reason to refuse.
  constexpr EmbeddedMigration kRepeated[] = {kA, kB, kOtherB, kD};
  for (bool migrated_before : {false, true}) {
    SCOPED_TRACE(migrated_before);
    Connection c = fresh();
    if (migrated_before) run_sqlite_migrations(c, {}, kSet);
    const auto before = column_strings(c, "SELECT type, name, sql FROM sqlite_master");
    try {
      run_sqlite_migrations(c, {}, kRepeated);
      ADD_FAILURE() << "no error";
    } catch (const MigrationError& e) {
      EXPECT_EQ(e.kind(), MigrationError::Kind::kRepeated);
      EXPECT_STREQ(e.what(),
                   "migration V2__b_again is repeated, migration versions must be unique");
    }
    EXPECT_EQ(column_strings(c, "SELECT type, name, sql FROM sqlite_master"), before);
  }
}

TEST(MigrationRunner, RefusesAHistoryTableNameThatIsNotAnIdentifier) {
  Connection c = fresh();
  for (const char* name : {"", "1abc", "h; DROP TABLE a", "h-x"}) {
    try {
      run_sqlite_migrations(c, MigrationSettings{name}, kSet);
      ADD_FAILURE() << name;
    } catch (const MigrationError& e) {
      EXPECT_EQ(e.kind(), MigrationError::Kind::kInvalidHistoryTable);
      // Comparing with a std::string makes this a comparison of text, not of pointers.
      EXPECT_EQ(e.what(), "invalid migration history table name '" + std::string(name) + "'");
    }
  }
}

TEST(V070ChecksumRepair, RepointsOnlyTheKnownStaleChecksumAtTheShippedScript) {
  Connection c = fresh();
  EXPECT_EQ(repair_v070_checksum(c), 0);  // a new database has no history table
  EXPECT_TRUE(column_strings(c, "SELECT name FROM sqlite_master").empty());

  run_sqlite_migrations(c, {}, kSet);
  // Both rows hold the same stale checksum, so the repair must match on the version as well: row
  // 70 changes and row 71 stays.
  c.execute_batch(
      "INSERT INTO fenra_schema_history VALUES "
      "(70, 'mrg_018_at_rest_blob_key_grants', 'x', '13308137435046530964'),"
      "(71, 'other', 'x', '13308137435046530964')");
  EXPECT_EQ(repair_v070_checksum(c), 1);
  // The first repair replaced the value it looks for, so repeating it changes no row and returns
  // 0.
  EXPECT_EQ(repair_v070_checksum(c), 0);
  std::string shipped;
  for (const EmbeddedMigration& m : embedded_migrations()) {
    if (m.version == 70) shipped = std::to_string(migration_checksum(m.version, m.name, m.script));
  }
  // Without a V70 in the embedded set the expected string below would be just "70|", so this stops
  // the test with a clearer failure.
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(column_strings(c,
                           "SELECT version, checksum FROM fenra_schema_history "
                           "WHERE version >= 70 ORDER BY version"),
            (std::vector<std::string>{"70|" + shipped, "71|13308137435046530964"}));
}

TEST(EmbeddedMigrations, AreOrderedWellNamedAndApplyOnAFreshDatabase) {
  const auto embedded = embedded_migrations();
  ASSERT_FALSE(embedded.empty());
  const std::regex name("[a-z0-9_]+");
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    SCOPED_TRACE(migration_display(embedded[i].version, embedded[i].name));
    if (i > 0) {
      // Strictly increasing versions also rule out duplicates, which the runner would refuse.
      EXPECT_LT(embedded[i - 1].version, embedded[i].version);
    }
    EXPECT_TRUE(std::regex_match(std::string(embedded[i].name), name));
    // Scripts from V145 on write the portable timestamp default only.
    if (embedded[i].version >= 145) {
      EXPECT_EQ(embedded[i].script.find("datetime('now', 'subsec')"), std::string_view::npos);
    }
  }
  Connection c = fresh();
  EXPECT_EQ(run_sqlite_migrations(c).size(), embedded.size());
  EXPECT_EQ(column_strings(c, "SELECT count(*) FROM fenra_schema_history"),
            std::vector<std::string>{std::to_string(embedded.size())});
  // A second run recomputes nothing new to apply, which also shows that the recorded names and
  // checksums match the embedded scripts.
  EXPECT_TRUE(run_sqlite_migrations(c).empty());
}

}  // namespace
}  // namespace fenra::store::sqlite
