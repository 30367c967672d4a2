// The first open of a SQLite store file: several processes and several threads opening one
// fresh file at once, a file that belongs to another program, and the failures a user acts on
// (a missing directory, a full disk), whose texts must name the file and the cause.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test_support::TempDir;

std::int64_t int_of(Connection& c, const std::string& sql) {
  Statement s = c.prepare_uncached(sql);
  s.step();
  return s.column_int64(0);
}

Connection raw(const std::string& path) {
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

const std::int64_t kEmbedded = static_cast<std::int64_t>(embedded_migrations().size());

// What one open saw: "ok <history rows seen by a reader>" or the error text.
std::string open_and_report(const std::string& path) {
  try {
    auto backend = open("sqlite:///" + path, false);
    return "ok " + std::to_string(backend->run_reader_task([](Connection& c) {
             return int_of(c, "SELECT count(*) FROM fenra_schema_history");
           }));
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Forks `processes` children that wait at one gate, then all open `path` at once with fresh
// connections of their own; returns what each reported. `at_gate` runs in this process once
// the children exist and before the gate opens: a connection this process holds must not
// exist across the fork, since SQLite's lock bookkeeping would be copied into the children.
std::vector<std::string> open_in_processes(const std::string& path, int processes,
                                           const std::function<void()>& at_gate) {
  int gate[2];
  if (::pipe(gate) != 0) return {"pipe failed"};
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < processes; ++i) {
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // end of file once the parent closes the gate
      const std::string report = open_and_report(path);
      (void)!::write(out[1], report.data(), report.size());
      _exit(0);
    }
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  ::close(gate[0]);
  at_gate();
  ::close(gate[1]);  // opens the gate for every child at once
  std::vector<std::string> reports;
  for (const Child& child : children) {
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    reports.push_back(report);
  }
  return reports;
}

// Holds the file's write lock from another connection for `hold`, from now on.
std::thread hold_write_lock(const std::string& path, milliseconds hold) {
  auto holder = std::make_shared<Connection>(raw(path));
  holder->execute_batch("PRAGMA busy_timeout = 30000; BEGIN IMMEDIATE;");
  return std::thread([holder, hold] {
    std::this_thread::sleep_for(hold);
    try {
      holder->execute_batch("COMMIT");
    } catch (const SqliteError& e) {
      ADD_FAILURE() << "the lock holder could not let go: " << e.what();
    }
  });
}

// Several processes (or threads) opening one file at once all succeed, and every one of them
// reads the finished schema through its readers; the history holds each migration once.
TEST(SqliteFirstOpen, ManyOpenersAtOnceAllSeeTheFinishedSchema) {
  ::setenv("FENRA_PERSIST_SQLITE_READERS", "2", 1);
  struct Case {
    const char* name;
    bool threads;                     // threads of this process instead of processes
    std::int32_t applied_before = 0;  // migrations below this version applied before
    milliseconds held_before{0};      // another connection holds the write lock so long at first
    bool wal_before = false;          // the file is in WAL mode before anyone opens it
  };
  const std::int32_t middle = embedded_migrations()[kEmbedded / 2].version;
  const Case cases[] = {
      {"fresh file, processes", false},
      {"fresh file, threads", true},
      {"half-migrated file, processes", false, middle},
      {"half-migrated file, threads", true, middle},
      {"write lock held at first, rollback journal, processes", false, 0, milliseconds(700)},
      {"write lock held at first, rollback journal, threads", true, 0, milliseconds(700)},
      {"write lock held at first, WAL, processes", false, 0, milliseconds(700), true},
      {"write lock held at first, WAL, threads", true, 0, milliseconds(700), true},
  };
  constexpr int kOpeners = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("node.db");
    if (c.applied_before > 0) {
      std::vector<EmbeddedMigration> first;
      for (const EmbeddedMigration& m : embedded_migrations()) {
        if (m.version < c.applied_before) first.push_back(m);
      }
      Connection setup = raw(path);
      setup.execute_batch("PRAGMA journal_mode = WAL;");
      register_sqlite_functions(setup);
      base::log::Capture quiet;
      run_sqlite_migrations(setup, {}, first);
    } else if (c.wal_before) {
      raw(path).execute_batch("PRAGMA journal_mode = WAL;");
    } else {
      std::ofstream{path};  // an empty file: what the first of the openers would create
    }
    std::thread holder;
    auto take_lock = [&] {
      if (c.held_before.count() > 0) holder = hold_write_lock(path, c.held_before);
    };

    std::vector<std::string> reports;
    if (c.threads) {
      take_lock();
      reports.resize(kOpeners);
      std::vector<std::thread> openers;
      for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&, i] { reports[i] = open_and_report(path); });
      }
      for (auto& opener : openers) opener.join();
    } else {
      reports = open_in_processes(path, kOpeners, take_lock);
    }
    if (holder.joinable()) holder.join();

    for (const std::string& report : reports) {
      EXPECT_EQ(report, "ok " + std::to_string(kEmbedded));
    }
    Connection done = raw(path);
    EXPECT_EQ(int_of(done, "SELECT count(DISTINCT version) FROM fenra_schema_history"), kEmbedded);
    Statement check = done.prepare_uncached("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
  ::unsetenv("FENRA_PERSIST_SQLITE_READERS");
}

// A lock that stays held past the wait fails the run with the wait and SQLite's reason, and
// leaves the database as it was; the run after the lock is gone completes.
TEST(SqliteFirstOpen, AWriteLockHeldPastTheWaitFailsWithItsCause) {
  constexpr EmbeddedMigration kA{1, "a", "CREATE TABLE a(x INTEGER);"};
  constexpr EmbeddedMigration kSet[] = {kA};
  TempDir dir;
  const std::string path = dir.file("node.db");
  raw(path).execute_batch("PRAGMA journal_mode = WAL;");
  Connection writer = raw(path);
  writer.execute_batch("PRAGMA busy_timeout = 200;");
  base::log::Capture quiet;
  {
    Connection holder = raw(path);
    holder.execute_batch("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    try {
      run_sqlite_migrations(writer, {}, kSet);
      ADD_FAILURE() << "ran under another connection's write lock";
    } catch (const MigrationError& e) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(190));
      EXPECT_EQ(e.kind(), MigrationError::Kind::kApply);
      EXPECT_STREQ(e.what(), "error applying migration V1__a");
      EXPECT_TRUE(e.cause().starts_with(
          "another connection held the database's write lock for the whole wait of "))
          << e.cause();
      EXPECT_TRUE(e.cause().ends_with(" ms (database is locked)")) << e.cause();
    }
    EXPECT_FALSE(writer.in_transaction());
    EXPECT_EQ(int_of(writer, "SELECT count(*) FROM sqlite_master"), 0);
    holder.execute_batch("ROLLBACK");
  }
  EXPECT_EQ(run_sqlite_migrations(writer, {}, kSet), std::vector<std::int32_t>{1});
}

// The schema of a file and the rows of every table in it, for "left as it was".
std::vector<std::string> schema_of(const std::string& path) {
  Connection c = raw(path);
  std::vector<std::string> out;
  Statement objects = c.prepare_uncached("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  while (objects.step()) {
    out.push_back(objects.column_text(0) + "|" + objects.column_text(1) + "|" +
                  objects.column_optional_text(2).value_or(""));
  }
  return out;
}

// A file with tables of another program and no history of ours is refused, named, and left
// byte for byte as it was; an empty file is a fresh database.
TEST(SqliteFirstOpen, ADatabaseOfAnotherProgramIsRefusedNotMigratedBeside) {
  struct Case {
    const char* name;
    const char* setup;  // run on the file before the open; empty: a zero-byte file
    const char* text;   // the open's error after "migration: sqlite migrations: "; empty: opens
  };
  const Case cases[] = {
      {"another program's table", "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('x');",
       "error asserting migrations table: the database holds 1 table(s) of another program "
       "(first: 'notes') and no migration history table 'fenra_schema_history'; it is not "
       "migrated beside them"},
      {"a table that shares one of our names",
       "CREATE TABLE trace_events(id INTEGER); CREATE VIEW recent AS SELECT 1;",
       "error asserting migrations table: the database holds 2 table(s) of another program "
       "(first: 'recent') and no migration history table 'fenra_schema_history'; it is not "
       "migrated beside them"},
      {"our tables under another history table",
       "CREATE TABLE legacy_history(version int4 PRIMARY KEY); CREATE TABLE federation_keys(k);",
       "error asserting migrations table: the database holds 2 table(s) of another program "
       "(first: 'federation_keys') and no migration history table 'fenra_schema_history'; it is "
       "not migrated beside them"},
      {"a zero-byte file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("theirs.db");
    if (*c.setup == '\0') {
      std::ofstream{path};
    } else {
      Connection theirs = raw(path);
      theirs.execute_batch(c.setup);
    }
    const std::vector<std::string> before = schema_of(path);
    base::log::Capture quiet;
    std::string error = "no error";
    try {
      open("sqlite:///" + path, false);
    } catch (const SqliteStoreError& e) {
      EXPECT_EQ(e.kind(), SqliteStoreError::Kind::kMigration);
      error = e.what();
    }
    if (*c.text == '\0') {
      EXPECT_EQ(error, "no error");
      continue;
    }
    EXPECT_EQ(error, std::string("migration: sqlite migrations: ") + c.text);
    // Nothing of ours was written beside their tables, not even the history table.
    EXPECT_EQ(schema_of(path), before);
  }
}

// The failures a user acts on name the file and the reason, in the exception text itself.
TEST(SqliteFirstOpen, FailuresCarryThePathAndTheCause) {
  TempDir dir;
  const std::string missing = dir.file("no-such-dir") + "/node.db";
  const std::string directory = dir.file("a-directory");
  fs::create_directories(directory);
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"a directory that does not exist", missing,
       "backend: sqlite open: unable to open database file (path \"" + missing +
           "\": directory \"" + dir.file("no-such-dir") + "\": No such file or directory)"},
      {"a path that is a directory", directory,
       "backend: sqlite open: unable to open database file (path \"" + directory +
           "\": Is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open("sqlite:///" + c.path, false);
      ADD_FAILURE() << "opened";
    } catch (const SqliteStoreError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }

  // A disk that fills up during the migrations: the writer may grow the file by 40 pages only.
  Connection writer = raw(dir.file("full.db"));
  writer.execute_batch("PRAGMA max_page_count = 40;");
  register_sqlite_functions(writer);
  base::log::Capture quiet;
  try {
    run_migrations(writer);
    ADD_FAILURE() << "migrated into 40 pages";
  } catch (const SqliteStoreError& e) {
    EXPECT_EQ(e.kind(), SqliteStoreError::Kind::kMigration);
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("migration: sqlite migrations: error applying migration V"))
        << text;
    EXPECT_TRUE(text.ends_with(": database or disk is full")) << text;
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
