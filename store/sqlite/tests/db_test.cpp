/*
 * Exercises the thin C++ layer over the SQLite C API against small in-memory databases. A
 * connection hands out prepared statements, which are bound, run or stepped, and then go back to a
 * per-text cache when they leave scope. Failures at any stage surface as SqliteError with a kind,
 * SQLite's message and its code. Column reads are strict about the stored type, and a transaction
 * guard rolls back unless its commit succeeded. The inner blocks in the tests matter, because the
 * end of a scope is what returns a statement or ends a transaction.
 */
#include "fenra/store/sqlite/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace fenra::store::sqlite {
namespace {

constexpr int kMemoryFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

// In an ordinary table the declared type ANY gives numeric affinity, so text that looks like a
// number would be stored as one. The text values used in column v are therefore not numeric.
Connection memory_db() {
  Connection c = Connection::open(":memory:", kMemoryFlags);
  c.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, v ANY, u TEXT UNIQUE);");
  return c;
}

TEST(SqliteStatement, BindsAndReadsEachType) {
  Connection c = memory_db();
  // The explicit length keeps the embedded NUL; built from the literal alone the string would end
  // after "a".
  const std::string with_nul("a\0b", 3);
  const std::vector<std::uint8_t> blob = {0x00, 0xff, 0x10};
  {
    // One statement is bound and run seven times, so run() has to leave it ready for new bindings.
    Statement insert = c.prepare("INSERT INTO t(id, v) VALUES (?1, ?2)");
    // The magnitude is 2^53 + 1, which a double cannot hold. A detour through floating point would
    // come back as -9007199254740992.
    insert.bind_all(1, std::int64_t{-9007199254740993}).run();
    insert.bind_all(2, 2.5).run();
    insert.bind_all(3, with_nul).run();
    insert.bind(1, 4).bind_blob(2, blob).run();
    insert.bind(1, 5).bind_blob(2, {}).run();
    insert.bind_all(6, std::optional<std::string>()).run();
    insert.bind_all(7, std::optional<std::string>("x")).run();
  }
  Statement read = c.prepare("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_int64(0), -9007199254740993);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_double(0), 2.5);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_text(0), with_nul);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_blob(0), blob);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_type(0), ColumnType::kBlob);  // empty, still a blob
  EXPECT_TRUE(read.column_blob(0).empty());
  ASSERT_TRUE(read.step());
  EXPECT_TRUE(read.column_is_null(0));
  EXPECT_EQ(read.column_optional_text(0), std::nullopt);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_optional_text(0), "x");
  EXPECT_FALSE(read.step());
}

TEST(SqliteStatement, RefusesReadingAColumnAsTheWrongType) {
  Connection c = memory_db();
  c.execute_batch("INSERT INTO t(id, v) VALUES (1, NULL), (2, 'text'), (3, 7)");
  Statement read = c.prepare("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(read.step());
  // NULL is refused too, where SQLite's own column functions would return 0 or a null pointer.
  EXPECT_THROW(read.column_int64(0), SqliteError);
  EXPECT_THROW(read.column_text(0), SqliteError);
  ASSERT_TRUE(read.step());
  try {
    read.column_int64(0);
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.kind(), SqliteError::Kind::kColumn);
    EXPECT_STREQ(e.what(), "column 0 holds TEXT, not INTEGER");
  }
  ASSERT_TRUE(read.step());
  // SQLite would convert the 7 to text on request; the wrapper refuses instead.
  EXPECT_THROW(read.column_text(0), SqliteError);
}

TEST(SqliteErrors, CarrySqliteMessageAndCode) {
  Connection c = memory_db();
  c.execute_batch("INSERT INTO t(id, u) VALUES (1, 'a')");
  struct Case {
    std::function<void()> run;
    SqliteError::Kind kind;
    std::string message;
    int primary_code;
  };
  // The cases cover a failure in each stage: step, exec, prepare, bind and open. The NUL position
  // in the path error counts from zero, so "a\0b" gives 1.
  std::vector<Case> cases = {
      {[&] { c.prepare("INSERT INTO t(id, u) VALUES (2, 'a')").run(); }, SqliteError::Kind::kStep,
       "UNIQUE constraint failed: t.u", SQLITE_CONSTRAINT},
      {[&] { c.execute_batch("INSERT INTO t(id, u) VALUES (1, 'b')"); }, SqliteError::Kind::kExec,
       "UNIQUE constraint failed: t.id", SQLITE_CONSTRAINT},
      {[&] { c.prepare("SELEC 1"); }, SqliteError::Kind::kPrepare, "near \"SELEC\": syntax error",
       SQLITE_ERROR},
      {[&] { c.prepare("SELECT 1").bind(2, 1); }, SqliteError::Kind::kBind,
       "column index out of range", SQLITE_RANGE},
      {[&] { Connection::open(std::string("a\0b", 3), kMemoryFlags); }, SqliteError::Kind::kOpen,
       "database path contains a NUL byte at position 1", SQLITE_MISUSE},
      {[&] { Connection::open("/nonexistent-dir/x.db", kMemoryFlags); }, SqliteError::Kind::kOpen,
       "unable to open database file", SQLITE_CANTOPEN},
  };
  for (const Case& test : cases) {
    try {
      test.run();
      ADD_FAILURE() << "no error for " << test.message;
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.kind(), test.kind) << test.message;
      EXPECT_EQ(e.what(), test.message);
      // An extended code keeps its primary code in the low byte. A unique violation is 2067, and
      // 2067 & 0xff is 19, SQLITE_CONSTRAINT.
      EXPECT_EQ(e.code() & 0xff, test.primary_code) << test.message;
    }
  }
  // A statement that failed can run again.
  Statement ok = c.prepare("INSERT INTO t(id, u) VALUES (?1, ?2)");
  // The value 'a' is already taken by row 1. The rebinding that follows works without an explicit
  // reset.
  EXPECT_THROW(ok.bind_all(3, "a").run(), SqliteError);
  ok.bind_all(3, "c").run();
  EXPECT_EQ(c.changes(), 1);
}

TEST(SqliteConnection, CachesPreparedStatementsPerText) {
  Connection c = memory_db();
  // The raw handle is kept only to compare identities and is not used after its statement is gone.
  sqlite3_stmt* first = nullptr;
  {
    Statement s = c.prepare("SELECT 1");
    first = s.handle();
  }
  {
    Statement again = c.prepare("SELECT 1");
    EXPECT_EQ(again.handle(), first);  // reused, not recompiled
    // While it is out, the same text compiles a second statement.
    Statement concurrent = c.prepare("SELECT 1");
    EXPECT_NE(concurrent.handle(), first);
    ASSERT_TRUE(concurrent.step());
    EXPECT_EQ(concurrent.column_int64(0), 1);
  }
  // Returned to the cache reset, with bindings cleared.
  {
    Statement s = c.prepare("SELECT ?1");
    s.bind(1, 42);
    ASSERT_TRUE(s.step());
  }
  {
    // The same text brings back the cached statement, so a leftover binding would read as 42 here.
    Statement s = c.prepare("SELECT ?1");
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(s.column_is_null(0));
  }
  // A moved connection keeps serving its statements.
  Connection moved = std::move(c);
  Statement after_move = moved.prepare("SELECT 2");
  ASSERT_TRUE(after_move.step());
  EXPECT_EQ(after_move.column_int64(0), 2);
}

TEST(SqliteTransaction, CommitsOrRollsBack) {
  Connection c = memory_db();
  {
    Transaction tx(c);
    c.execute_batch("INSERT INTO t(id) VALUES (1)");
    EXPECT_TRUE(c.in_transaction());
    tx.commit();
  }
  EXPECT_FALSE(c.in_transaction());
  try {
    // The exception leaves the scope before any commit, so the guard's destructor has to roll row
    // 2 back.
    Transaction tx(c);
    c.execute_batch("INSERT INTO t(id) VALUES (2)");
    throw std::runtime_error("abandon");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(c.in_transaction());
  // A failed COMMIT (a deferred foreign key still violated) leaves the guard to roll back.
  c.execute_batch(
      "PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE ch(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    Transaction tx(c);
    c.execute_batch("INSERT INTO ch VALUES (99); INSERT INTO t(id) VALUES (3)");
    EXPECT_THROW(tx.commit(), SqliteError);
  }
  EXPECT_FALSE(c.in_transaction());
  // Only the committed row is left; 2 was abandoned and 3 went down with the failed commit.
  Statement ids = c.prepare("SELECT group_concat(id) FROM t");
  ASSERT_TRUE(ids.step());
  EXPECT_EQ(ids.column_text(0), "1");
}

}  // namespace
}  // namespace fenra::store::sqlite
