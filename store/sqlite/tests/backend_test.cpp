#include "fenra/store/sqlite/backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
using test_support::TempDir;

using fenra::test_support::ScopedEnv;

// Binary mode keeps the bytes untranslated, so two reads can be compared exactly. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::int64_t int_of(Connection& c, const std::string& sql) {
  Statement s = c.prepare_uncached(sql);
  s.step();
  return s.column_int64(0);
}

// SQL NULL comes back as the text "NULL", which lets one string comparison cover both outcomes; a
// stored text 'NULL' would look the same.
std::string text_of(Connection& c, const std::string& sql) {
  Statement s = c.prepare_uncached(sql);
  s.step();
  return s.column_is_null(0) ? "NULL" : s.column_text(0);
}

// Turns an open into a comparable string. Only the store's own error type is caught, so another
// exception still fails the calling test.
std::string open_error(const std::string& dsn) {
  try {
    // The returned store is dropped at once, so "no error" means the file was opened and released
    // again.
    open(dsn, false);
  } catch (const SqliteStoreError& e) {
    return e.what();
  }
  return "no error";
}

// A plain connection beside the store, for arranging and inspecting the file.
Connection raw(const std::string& path) {
  // The CREATE flag makes this work for a path that does not exist yet. The connection bypasses
  // the store's open, so no migration or backfill runs through it.
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

TEST(SqliteDsn, DerivesThePathFromTheConnectionString) {
  const std::pair<const char*, const char*> cases[] = {
      {"sqlite:///relative.db", "relative.db"},
      {"sqlite:////var/lib/fenra/x.db", "/var/lib/fenra/x.db"},
      {"sqlite://host.db", "host.db"},
      {"sqlite:///", ""},
      {"sqlite://", ""},
      {"sqlite:///file:x.db?mode=ro", "file:x.db?mode=ro"},
  };
  for (const auto& [dsn, path] : cases) EXPECT_EQ(sqlite_path_from_dsn(dsn), path) << dsn;
}

// The scheme is matched by exact case and from the first character, so "SQLITE:" and a leading
// space are refused. The memory forms must match as a whole: ":memory:x" is an ordinary file name.
TEST(SqliteDsn, RecognisesTheConnectionStringForms) {
  struct Case {
    std::string dsn;
    // Empty when the string must not be recognised.
    std::optional<DsnForm> form;
    // Stays empty for the PostgreSQL and memory forms, which carry no file path.
    std::string path;
  };
  const Case cases[] = {
      {"postgresql://u:pw@h/db", DsnForm::kPostgres, ""},
      {"postgres://h", DsnForm::kPostgres, ""},
      {"sqlite::memory:", DsnForm::kSqliteMemory, ""},
      {"sqlite://:memory:", DsnForm::kSqliteMemory, ""},
      {"sqlite:///:memory:", DsnForm::kSqliteMemory, ""},
      {"sqlite:///data/x.db", DsnForm::kSqliteFile, "data/x.db"},
      {"sqlite:////var/x.db", DsnForm::kSqliteFile, "/var/x.db"},
      {"sqlite://db.sqlite", DsnForm::kSqliteFile, "db.sqlite"},
      {"sqlite:///file:m?mode=memory", DsnForm::kSqliteFile, "file:m?mode=memory"},
      {"sqlite:///", DsnForm::kSqliteFile, ""},
      {"sqlite:///:memory:x", DsnForm::kSqliteFile, ":memory:x"},
      {"mysql://u@h/db", std::nullopt, ""},
      {"sqlite:", std::nullopt, ""},
      {"sqlite:/x.db", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"SQLITE:///x.db", std::nullopt, ""},
      {"Postgres://h", std::nullopt, ""},
      {" sqlite::memory:", std::nullopt, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.dsn);
    std::optional<RecognizedDsn> got = recognize_dsn(test.dsn);
    // Must be fatal: the block below dereferences the expected form whenever a result came back.
    ASSERT_EQ(got.has_value(), test.form.has_value());
    if (got) {
      EXPECT_EQ(got->form, *test.form);
      EXPECT_EQ(got->path, test.path);
    }
  }
}

// A usable variable wins and is not clamped, so 12 stands on a machine with one processor.
// Otherwise the hardware count is held between 2 and 8: 1 gives 2, 5 gives 5, 32 gives 8.
TEST(SqliteReaders, CountFollowsTheVariableOrTheHardware) {
  struct Case {
    // Empty optional means unset. An empty string is a set but unusable value; both fall back to
    // the hardware count.
    std::optional<std::string_view> variable;
    unsigned hardware;
    std::size_t expected;
  };
  // One leading plus and surrounding white space are accepted; a minus, a second plus or inner
  // space is not. 18446744073709551615 is the largest 64-bit value and is kept, while one more
  // falls back to the hardware count, here 6, instead of wrapping to 0.
  const Case cases[] = {
      {" 4 ", 16, 4},
      {"+3", 16, 3},
      {"0", 16, 0},
      {"\t12\n", 1, 12},
      {"\xc2\xa0"
       "5\xe3\x80\x80",
       1, 5},  // Unicode white space around the digits
      {"18446744073709551615", 1, 18446744073709551615u},
      {"18446744073709551616", 6, 6},  // overflow
      {"-1", 6, 6},
      {"four", 6, 6},
      {"", 6, 6},
      {"+", 6, 6},
      {"++1", 6, 6},
      {"1 2", 6, 6},
      {std::nullopt, 1, 2},
      {std::nullopt, 32, 8},
      {std::nullopt, 5, 5},
      {std::nullopt, 0, 2},  // the system reports nothing
  };
  for (const Case& test : cases) {
    EXPECT_EQ(reader_count_from(test.variable, test.hardware), test.expected)
        << (test.variable ? std::string(*test.variable) : "unset") << " / " << test.hardware;
  }
}

// An empty path or an in-memory database is private to its connection or has no file, so it gets
// no readers even with a count of 2. A shared-cache URI that names a file still does.
TEST(SqliteReaders, OpenedOnlyForARealFile) {
  const std::tuple<const char*, std::size_t, bool> cases[] = {
      {"/data/x.db", 2, true},
      {"x.db", 1, true},
      {"file:x.db?cache=shared", 2, true},
      {"/data/x.db", 0, false},
      {"", 2, false},
      {":memory:", 2, false},
      {"file:mem?mode=memory&cache=shared", 2, false},
      {"mode=memory.db", 2, true},  // only a "file:" URI reads the parameter
  };
  for (const auto& [path, count, expected] : cases) {
    EXPECT_EQ(opens_readers(path, count), expected) << path << " / " << count;
  }
}

// The validator returns the error text, so an empty optional is the accepting answer, for an
// absent role as for a known token.
TEST(ConsentRole, AcceptsAbsentAndTheSixTokensOnly) {
  EXPECT_EQ(federation::rules::validate_consent_role(std::nullopt), std::nullopt);
  for (const char* role :
       {"unregistered", "temporary", "partnered", "anonymous", "authorized_review", "peer"}) {
    EXPECT_EQ(federation::rules::validate_consent_role(std::string(role)), std::nullopt) << role;
  }
  // Matching is exact: a capital, a trailing space and the empty string are refused, each quoted
  // unchanged in the message.
  for (const char* role : {"Peer", "peer ", ""}) {
    EXPECT_EQ(federation::rules::validate_consent_role(std::string(role)),
              "consent_role '" + std::string(role) +
                  "' is not a recognized VR 3.4.7.2 token (expected one of: unregistered, "
                  "temporary, partnered, anonymous, authorized_review, peer)");
  }
}

TEST(SqliteFunctions, Sha256OfEd25519RawKey) {
  // Application functions belong to one SQLite connection, so a plain connection must register
  // them before its SQL can call them.
  Connection c = raw(":memory:");
  register_sqlite_functions(c);
  // The 32 bytes 01..20; digest from Python's hashlib.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  const std::string digest = "ae216c2ef5247a3782c135efa279a3e4cdc61094270f5d2be58c6204b7a612c9";
  // Takes SQL source, not a value: text arguments bring their own quotes, which also lets the
  // cases below pass NULL, numbers and blobs.
  auto call = [&](const std::string& argument_sql) {
    return text_of(c, "SELECT fenra_sha256_ed25519_raw(" + argument_sql + ")");
  };
  EXPECT_EQ(call("NULL"), "NULL");
  EXPECT_EQ(call("'" + key + "'"), digest);
  // White space around the key is ignored, so the digest equals that of the bare text.
  EXPECT_EQ(call("' \t" + key + "\n '"), digest);
  EXPECT_EQ(call("'" + key.substr(0, key.size() - 1) + "'"), "NULL");         // padding missing
  EXPECT_EQ(call("'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'"), "NULL");  // 33 bytes
  // Forty-three base64 digits carry 258 bits, two more than 32 bytes need. The final B instead of
  // A sets one of those spare bits, so the text is not the canonical form of the key and gives
  // NULL.
  EXPECT_EQ(call("'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB='"), "NULL");  // stray low bits
  EXPECT_EQ(call("'not base64'"), "NULL");
  // An integer, a real and a blob raise an error, unlike undecodable text, which only yields NULL.
  for (const char* argument : {"7", "1.5", "x'00'"}) {
    try {
      call(argument);
      ADD_FAILURE() << argument;
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "fenra_sha256_ed25519_raw: argument must be TEXT or NULL");
    }
  }
  // A text whose bytes are not UTF-8 fails the statement rather than reading as no key.
  try {
    // SQLite does not validate the bytes in this cast, so the function receives a TEXT argument
    // holding the lone byte ff.
    call("CAST(x'ff' AS TEXT)");
    ADD_FAILURE() << "invalid UTF-8 answered";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "fenra_sha256_ed25519_raw: argument is not valid UTF-8");
  }
}

// Two opens of the same memory string must not share data: the table made through the first is
// counted once there and not at all through the second.
TEST(SqliteOpen, InMemoryIsOnePrivateConnectionForReadsAndWrites) {
  auto first = open("sqlite::memory:", true);
  auto second = open("sqlite::memory:", true);
  EXPECT_EQ(first->readers()->total(), 0u);
  first->run_writer_task([](Connection& c) { c.execute_batch("CREATE TABLE mine(x)"); });
  // Reads run on the writer when there are no readers.
  EXPECT_EQ(first->run_reader_task([](Connection& c) {
    return int_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'mine'");
  }),
            1);
  EXPECT_EQ(second->run_reader_task([](Connection& c) {
    return int_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'mine'");
  }),
            0);
  // Both key ids start out unset and are kept separately, so setting one does not fill the other.
  EXPECT_EQ(first->node_key_id(), std::nullopt);
  EXPECT_EQ(first->self_key_id(), std::nullopt);
  first->set_node_key_id("node-1");
  first->set_self_key_id("self-1");
  EXPECT_EQ(first->node_key_id(), "node-1");
  EXPECT_EQ(first->self_key_id(), "self-1");
}

TEST(SqliteOpen, FileDatabaseGetsPreparedWriterAndReadOnlyReaders) {
  TempDir dir;
  // Must come before the open, which fixes the size of the pool.
  ScopedEnv readers("FENRA_PERSIST_SQLITE_READERS", "3");
  const std::string path = dir.file("node.db");
  auto backend = open("sqlite:///" + path, false);
  EXPECT_EQ(backend->readers()->total(), 3u);

  backend->run_writer_task([](Connection& c) {
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    // Foreign key enforcement is a per-connection setting in SQLite and not stored in the file, so
    // it is checked on the writer here and on a reader below.
    EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(int_of(c, "PRAGMA busy_timeout"), 30000);
    // The pragma batch sets 1000; the store's checkpointer hook then takes its place.
    EXPECT_EQ(int_of(c, "PRAGMA wal_autocheckpoint"), 0);
    // In bytes, 64 MiB: the size a journal or WAL file left behind is cut back to.
    EXPECT_EQ(int_of(c, "PRAGMA journal_size_limit"), 67108864);
    EXPECT_EQ(int_of(c, "PRAGMA temp_store"), 2);  // MEMORY
    // A negative cache size counts KiB instead of pages, so this is 8 MiB whatever the page size.
    EXPECT_EQ(int_of(c, "PRAGMA cache_size"), -8192);
    EXPECT_EQ(int_of(c, "PRAGMA mmap_size"), 1073741824);
    // The history holds one row per applied migration, so equal counts mean that a new file went
    // through the whole embedded list.
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM fenra_schema_history"),
              static_cast<std::int64_t>(embedded_migrations().size()));
    // Gives the reader task below a committed row to see and a table to be refused on.
    c.execute_batch("CREATE TABLE probe(x); INSERT INTO probe VALUES (1);");
  });
  backend->run_reader_task([](Connection& c) {
    EXPECT_EQ(int_of(c, "PRAGMA query_only"), 1);
    EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(c, "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(int_of(c, "PRAGMA cache_size"), -8192);
    EXPECT_EQ(int_of(c, "PRAGMA mmap_size"), 1073741824);
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM probe"), 1);  // sees the writer's commit
    // Shows that the custom SQL function is registered on readers as well; without it this
    // statement would fail to prepare.
    EXPECT_EQ(text_of(c, "SELECT fenra_sha256_ed25519_raw(NULL)"), "NULL");
    // The table exists and the row is valid, so the refusal comes from the connection being
    // read-only.
    EXPECT_THROW(c.execute_batch("INSERT INTO probe VALUES (2)"), SqliteError);
  });
  // All three readers can be out at once; the fourth borrower would wait.
  {
    auto a = backend->readers()->acquire();
    auto b = backend->readers()->acquire();
    auto c = backend->readers()->acquire();
    // Compares the connections behind two leases: borrowers holding readers at the same time must
    // not share one.
    EXPECT_NE(&*a, &*b);
  }
}

// A quarter of the readers, rounded up, keep no memory map; a borrow takes a reader of the kind asked
// for while one is idle, else one of the other kind, and every reader goes back to its own kind.
TEST(SqliteOpen, ReadersComeInTwoKindsAndABorrowFallsBackToTheOtherKind) {
  TempDir dir;
  // The map size tells the kinds apart at the connection itself, 0 for a row reader and 1 GiB for
  // a mapped one, independently of what the lease says of its kind.
  const auto map_of = [](ReadPool::Lease& lease) { return int_of(*lease, "PRAGMA mmap_size"); };
  {
    ScopedEnv readers("FENRA_PERSIST_SQLITE_READERS", "3");
    auto backend = open("sqlite:///" + dir.file("three.db"), false);
    ReadPool& pool = *backend->readers();
    {
      // With three readers, a quarter rounded up is one row reader, which leaves two mapped ones.
      auto rows = pool.acquire(ReadKind::kRows);
      EXPECT_EQ(rows.kind(), ReadKind::kRows);
      EXPECT_EQ(map_of(rows), 0);
      EXPECT_EQ(int_of(*rows, "PRAGMA cache_size"), -8192);
      EXPECT_EQ(int_of(*rows, "PRAGMA query_only"), 1);
      // The only row reader is out: the next two row reads take the mapped readers.
      auto second = pool.acquire(ReadKind::kRows);
      auto third = pool.acquire(ReadKind::kRows);
      EXPECT_EQ(second.kind(), ReadKind::kMapped);
      EXPECT_EQ(third.kind(), ReadKind::kMapped);
      EXPECT_EQ(map_of(second), 1073741824);
      // The pool is empty now, so another acquire inside this block would wait on leases held by
      // the same thread and never return.
      EXPECT_EQ(pool.idle(), 0u);
    }
    // The three leases ended with the inner block, and their destruction is what returned the
    // readers.
    EXPECT_EQ(pool.idle(), 3u);
    // The borrowed mapped readers went back as mapped ones, the row reader as a row reader.
    auto mapped_a = pool.acquire(ReadKind::kMapped);
    auto mapped_b = pool.acquire(ReadKind::kMapped);
    // Had a fallback borrow changed a reader's kind, the pool would no longer hold two mapped
    // readers and one row reader, and one of the kinds below would differ.
    auto rows = pool.acquire(ReadKind::kRows);
    EXPECT_EQ(mapped_a.kind(), ReadKind::kMapped);
    EXPECT_EQ(mapped_b.kind(), ReadKind::kMapped);
    EXPECT_EQ(rows.kind(), ReadKind::kRows);
    EXPECT_EQ(map_of(rows), 0);
  }
  // A lone reader is a mapped one, and serves row reads too.
  ScopedEnv readers("FENRA_PERSIST_SQLITE_READERS", "1");
  auto backend = open("sqlite:///" + dir.file("one.db"), false);
  auto lone = backend->readers()->acquire(ReadKind::kRows);
  EXPECT_EQ(lone.kind(), ReadKind::kMapped);
  EXPECT_EQ(map_of(lone), 1073741824);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with an octal mode. A missing file records a failure and yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask of the scope, put back after.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so a single call both saves and
  // replaces it. The mask is process-wide and affects files made by other threads too.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  // The mask in force before construction, restored by the destructor.
  mode_t saved_;
};

TEST(SqliteOpen, TheFileAndItsJournalsAreTheOwnersAlone) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  {
    // Whatever the process's umask lets through, the database and its journals are 0600.
    ScopedUmask permissive(0);
    auto backend = open("sqlite:///" + path, false);
    backend->run_writer_task([](Connection& c) {
      c.execute_batch("CREATE TABLE probe(x); INSERT INTO probe VALUES (1);");
    });
    // Checked while the store is still open, since SQLite normally deletes the -wal and -shm files
    // when the last connection closes and a missing file would fail mode_of.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
    }
  }
  // Files an earlier version left readable to everyone are narrowed at the next open, a
  // rollback journal among them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The WAL files may be gone after the close above, so only those still present are widened.
    if (fs::exists(path + suffix)) ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0);
  }
  { std::ofstream(path + "-journal") << ""; }
  ASSERT_EQ(::chmod((path + "-journal").c_str(), 0664), 0);
  // The narrowing is done by Connection::open itself when given write access, so a plain
  // connection shows it without the store.
  Connection writer = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const char* suffix : {"", "-journal"}) EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
  if (fs::exists(path + "-wal")) EXPECT_EQ(mode_of(path + "-wal"), 0600u);
  // A read-only open changes nothing.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The mode was set to 0640 just before; a read-only open that narrowed files would turn it into
  // 0600.
  Connection reader = Connection::open(path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(SqliteOpen, ReopeningAnUpToDateFileAppliesNothing) {
  TempDir dir;
  const std::string dsn = "sqlite:///" + dir.file("node.db");
  // Applies the migrations and releases the file before the capture starts, so the captured events
  // belong to the second open alone.
  open(dsn, false);
  base::log::Capture capture;
  open(dsn, false);
  bool nothing = false;
  // Other events may be logged too; the test needs just one with this message.
  for (const auto& event : capture.events()) nothing |= event.message == "no migrations to apply";
  EXPECT_TRUE(nothing);
}

TEST(SqliteOpen, PathsWithoutReadersAndRelativePaths) {
  TempDir dir;
  // Four readers are asked for, so the zeros below come from the kind of path and not from the
  // count.
  ScopedEnv readers("FENRA_PERSIST_SQLITE_READERS", "4");
  EXPECT_EQ(open("sqlite:///", false)->readers()->total(), 0u);  // private temporary database
  EXPECT_EQ(
      open("sqlite:///file:open-test-mem?mode=memory&cache=shared", false)->readers()->total(), 0u);

  // The working directory is process-wide. It is moved so that the relative path lands in the
  // temporary directory, and put back before the checks.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto relative = open("sqlite:///relative.db", false);
  fs::current_path(before);
  EXPECT_EQ(relative->readers()->total(), 4u);
  EXPECT_TRUE(fs::exists(dir.path() / "relative.db"));

  auto absolute = open("sqlite:///" + dir.file("absolute.db"), false);  // four slashes
  EXPECT_TRUE(fs::exists(dir.path() / "absolute.db"));
}

// Three files the store must refuse: one that is not a database, one with an unknown later
// migration, and one with a migration missing from the middle of its history.
TEST(SqliteOpen, RefusesBadFilesAndLeavesThemAsTheyWere) {
  TempDir dir;
  // Not a database at all.
  const std::string garbage = dir.file("garbage.db");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_EQ(open_error("sqlite:///" + garbage),
            "backend: sqlite pragmas: file is not a database (path \"" + garbage + "\")");
  EXPECT_EQ(read_bytes(garbage), std::string(4096, 'x'));

  // Written by a newer release: a history row this library does not embed.
  const std::string newer = dir.file("newer.db");
  open("sqlite:///" + newer, false);
  raw(newer).execute_batch(
      "INSERT INTO fenra_schema_history VALUES (176, 'from_the_future', 'x', '1')");
  // Read after the extra history row went in, so the comparison below covers the refused opens
  // alone.
  const std::string bytes = read_bytes(newer);
  // The second attempt shows that a refusal leaves nothing behind that would let the next open
  // through or change its message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(open_error("sqlite:///" + newer),
              "migration: sqlite migrations: migration V176__from_the_future is missing from the "
              "filesystem");
  }
  EXPECT_EQ(read_bytes(newer), bytes);

  // A history with a hole: the migration below the newest recorded was never applied.
  const std::string gap = dir.file("gap.db");
  open("sqlite:///" + gap, false);
  // Index 1 is the second migration. Removing its row while later ones stay recorded makes a hole,
  // not merely an older database that could be brought forward.
  const EmbeddedMigration& second = embedded_migrations()[1];
  raw(gap).execute_batch("DELETE FROM fenra_schema_history WHERE version = " +
                         std::to_string(second.version));
  EXPECT_EQ(open_error("sqlite:///" + gap),
            "migration: sqlite migrations: found migration on file system " +
                migration_display(second.version, second.name) + " not applied");
}

// Like open_error, but for the outer entry point, whose failures arrive as EngineOpenError.
std::string open_backend_error(const std::string& dsn) {
  try {
    open_backend(dsn);
  } catch (const EngineOpenError& e) {
    return e.what();
  }
  return "no error";
}

TEST(OpenBackend, RefusesWhatItCannotOpenBeforeOpeningAnything) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // An empty directory becomes the current one, so a relative name such as "x.db" would leave a
  // file here if it were opened by mistake; the emptiness check after the loop relies on this.
  fs::current_path(dir.path());
  for (const std::string dsn : {"mysql://u@h/x.db", "sqlite:", "", "SQLITE:///x.db", "x.db"}) {
    try {
      open_backend(dsn);
      ADD_FAILURE() << dsn;
    } catch (const EngineOpenError& e) {
      EXPECT_EQ(e.kind(), EngineOpenError::Kind::kUnrecognizedDsn);
      EXPECT_EQ(e.dsn(), dsn);
      EXPECT_EQ(e.what(),
                "unrecognized DSN scheme: " + dsn + " (expected postgresql:// or sqlite:///...)");
    }
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A PostgreSQL string is recognised but not opened by this build; its text keeps the
  // password out.
  try {
    open_backend("postgresql://fenra:s3cret@db/fenra");
    ADD_FAILURE() << "opened";
  } catch (const EngineOpenError& e) {
    EXPECT_EQ(e.kind(), EngineOpenError::Kind::kFeatureMissing);
    EXPECT_EQ(e.feature(), "postgres");
    // The error object still carries the whole string, password included; only the text of what()
    // leaves it out.
    EXPECT_EQ(e.dsn(), "postgresql://fenra:s3cret@db/fenra");
    EXPECT_STREQ(e.what(),
                 "the connection string needs the \"postgres\" backend, which this build does "
                 "not contain");
  }
}

// Covers the forms that do open, then two failures. The NUL byte is added as a one-character
// std::string, since a C string literal would end there; its reported position equals the length
// of the path before it.
TEST(OpenBackend, OpensTheMemoryAndFileForms) {
  TempDir dir;
  // Sixteen is above the limit of 8 used for the hardware default, so it shows that a set value is
  // not capped, and that the zero readers of the memory forms come from the form.
  ScopedEnv readers("FENRA_PERSIST_SQLITE_READERS", "16");
  base::log::Capture quiet;
  // Holding the three stores keeps them alive together, so the check that they are separate is
  // made on databases that exist at the same time.
  std::vector<std::shared_ptr<SqliteBackend>> memory;
  for (const char* dsn : {"sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"}) {
    memory.push_back(open_backend(dsn));
    EXPECT_EQ(memory.back()->readers()->total(), 0u) << dsn;
  }
  // Three private databases: a table made in one is in no other.
  memory[0]->run_writer_task([](Connection& c) { c.execute_batch("CREATE TABLE mine(x)"); });
  for (std::size_t i = 0; i < memory.size(); ++i) {
    EXPECT_EQ(memory[i]->run_reader_task([](Connection& c) {
      return int_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'mine'");
    }),
              i == 0 ? 1 : 0);
  }

  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto two_slashes = open_backend("sqlite://db.sqlite");
  auto three_slashes = open_backend("sqlite:///rel.sqlite");
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir.path() / "db.sqlite"));
  EXPECT_TRUE(fs::exists(dir.path() / "rel.sqlite"));
  EXPECT_EQ(two_slashes->readers()->total(), 16u);  // no upper bound on a set value
  auto four_slashes = open_backend("sqlite:///" + dir.file("abs.sqlite"));
  EXPECT_TRUE(fs::exists(dir.path() / "abs.sqlite"));
  EXPECT_EQ(four_slashes->run_writer_task([](Connection& c) {
    return int_of(c, "SELECT count(*) FROM fenra_schema_history");
  }),
            static_cast<std::int64_t>(embedded_migrations().size()));
  EXPECT_EQ(
      open_backend("sqlite:///file:open-backend-mem?mode=memory&cache=shared")->readers()->total(),
      0u);

  // A failing step is the store's error behind "store: ".
  EXPECT_EQ(
      open_backend_error(std::string("sqlite:///") + dir.file("a") + std::string(1, '\0') + "b.db"),
      "store: backend: sqlite open: database path contains a NUL byte at position " +
          std::to_string(dir.file("a").size()) + " (path \"" + dir.file("a") + "\\0b.db\")");
  const std::string garbage = dir.file("garbage.db");
  std::ofstream(garbage) << std::string(4096, 'x');
  // The same failure is seen in layers: the detail has no prefix, the store error's kind accounts
  // for "backend: ", and the outer error puts "store: " in front.
  try {
    open_backend("sqlite:///" + garbage);
    ADD_FAILURE() << "opened";
  } catch (const EngineOpenError& e) {
    EXPECT_EQ(e.kind(), EngineOpenError::Kind::kStore);
    // Fatal, because the next lines dereference the store error.
    ASSERT_TRUE(e.store_error().has_value());
    EXPECT_EQ(e.store_error()->kind(), StoreError::Kind::kBackend);
    EXPECT_EQ(e.store_error()->detail(),
              "sqlite pragmas: file is not a database (path \"" + garbage + "\")");
    EXPECT_EQ(e.what(),
              "store: backend: sqlite pragmas: file is not a database (path \"" + garbage + "\")");
  }
}

// Runs `body` in a child process as an unprivileged user (root ignores directory modes) and
// returns what it wrote to the pipe.
std::string in_unprivileged_child(const std::function<std::string()>& body) {
  // Carries the body's result from child to parent. Test expectations that fail inside the child
  // would not reach the parent, so the body returns a string and the parent compares it.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to go first: once the user id is dropped, the process may no longer change its
    // group. A runner that is not root skips both. Exit code 2 makes the parent's status check
    // fail.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary directory nor flushes its copied output buffers.
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // Reads until end of file, which comes only because the parent closed its own write end first.
  // Reading before waiting also keeps a long result from filling the pipe and blocking both
  // processes.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also catches a child that could not drop its privileges or died from a signal, cases where the
  // returned text alone could mislead.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Three ways a read-only directory stops an open: a new file cannot be created, an existing file
// is itself read-only, and a writable file cannot get its WAL files. The message names the
// directory in the first and last case and just the file in the second.
TEST(SqliteOpen, ReadOnlyDirectoryRefusesAndChangesNothing) {
  TempDir dir;
  const std::string existing = dir.file("existing.db");
  open("sqlite:///" + existing, false);
  const std::string writable = dir.file("writable.db");
  open("sqlite:///" + writable, false);
  // Contents are recorded before the modes change, as the baseline for the comparisons at the end.
  const std::string bytes = read_bytes(existing);
  const std::string writable_bytes = read_bytes(writable);
  ::chmod(dir.path().c_str(), 0555);
  ::chmod(existing.c_str(), 0444);  // read-only for a non-root runner too
  ::chmod(writable.c_str(), 0666);  // writable, but its WAL files cannot be made beside it

  EXPECT_EQ(in_unprivileged_child([&] { return open_error("sqlite:///" + dir.file("new.db")); }),
            "backend: sqlite open: unable to open database file (path \"" + dir.file("new.db") +
                "\": directory \"" + dir.path().string() + "\": Permission denied)");
  EXPECT_EQ(in_unprivileged_child([&] { return open_error("sqlite:///" + existing); }),
            "backend: sqlite pragmas: attempt to write a readonly database (path \"" + existing +
                "\": Permission denied)");
  EXPECT_EQ(in_unprivileged_child([&] { return open_error("sqlite:///" + writable); }),
            "backend: sqlite pragmas: attempt to write a readonly database (path \"" + writable +
                "\": directory \"" + dir.path().string() + "\": Permission denied)");
  EXPECT_FALSE(fs::exists(dir.path() / "new.db"));
  EXPECT_EQ(read_bytes(existing), bytes);
  EXPECT_EQ(read_bytes(writable), writable_bytes);
}

TEST(SqliteOpen, BackfillsTraceShardKeys) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  // Builds the schema first, so that the plain connection can add rows without a shard key to an
  // otherwise current file.
  open("sqlite:///" + path, false);
  // Rows as an older release left them, without a shard; expected shards from a Python FNV-1a.
  raw(path).execute_batch(
      "INSERT INTO trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, "
      "agent_id_hash, trace_level, payload) VALUES "
      "(1, 'trace-1', 'thought-1', 'LLM_CALL', 2, '2025-01-01T00:00:00Z', 'agent-hash', "
      " 'generic', '{}'),"
      "(2, 'trace-2', 'thought-9', 'ACTION_RESULT', 0, '2025-01-01T00:00:00Z', NULL, "
      " 'generic', '{}')");
  // Hashed like rows 1 and 3 of the same identity: an absent agent hash as empty text, an
  // attempt index outside 0..2^32-1 as 0 (not wrapped).
  raw(path).execute_batch(
      "INSERT INTO trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, "
      "agent_id_hash, trace_level, payload) VALUES "
      "(3, 'trace-2', 'thought-9', 'ACTION_RESULT', 0, '2025-01-01T00:00:01Z', '', "
      " 'generic', '{}'),"
      "(4, 'trace-1', 'thought-1', 'LLM_CALL', 0, '2025-01-01T00:00:00Z', 'agent-hash', "
      " 'generic', '{}'),"
      "(5, 'trace-1', 'thought-1', 'LLM_CALL', 4294967296, '2025-01-01T00:00:00Z', "
      " 'agent-hash', 'generic', '{}'),"
      "(6, 'trace-1', 'thought-1', 'LLM_CALL', -1, '2025-01-01T00:00:00Z', 'agent-hash', "
      " 'generic', '{}')");
  // The migrations were applied by the first open, so this one has to fill in the shards although
  // the schema is already up to date.
  open("sqlite:///" + path, false);
  Connection check = raw(path);
  EXPECT_EQ(int_of(check, "SELECT shard_key FROM trace_events WHERE event_id = 1"), 37);
  EXPECT_EQ(int_of(check, "SELECT shard_key FROM trace_events WHERE event_id = 2"), 46);
  // Row 2 has a NULL agent hash and row 3 an empty one; they share the rest of the hashed
  // identity, so both must land on 46.
  EXPECT_EQ(int_of(check, "SELECT shard_key FROM trace_events WHERE event_id = 3"), 46);
  // Rows 4, 5 and 6 hold attempts 0, 2^32 and -1. Cutting 2^32 to 32 bits would give 0 as well, so
  // row 6 is the telling one: wrapped, -1 would be hashed as 4294967295.
  const std::int64_t attempt_zero =
      trace_dedup_shard_key("agent-hash", "trace-1", "thought-1", "LLM_CALL", 0);
  for (int id : {4, 5, 6}) {
    EXPECT_EQ(
        int_of(check, "SELECT shard_key FROM trace_events WHERE event_id = " + std::to_string(id)),
        attempt_zero)
        << id;
  }
  EXPECT_EQ(int_of(check, "SELECT count(*) FROM trace_events WHERE shard_key IS NULL"), 0);
}

// The revocation names a key that is not held, so its digest cannot be computed and the open
// fails. Once the key row exists, the same file opens and the digest is filled in.
TEST(SqliteOpen, RevocationWithoutADigestibleKeyRefusesUntilTheKeyIsHeld) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  open("sqlite:///" + path, false);
  // Foreign keys are off on this plain connection: only the backfill's join matters here.
  raw(path).execute_batch(
      "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
      "revoked_at, effective_at, revocation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('rev-1', 'key-absent', 'k', 't', 't', '{}', x'00', 's', 'k', 't', 'h', 't')");
  const std::string refusal =
      "migration: V163: 1 revocation(s) name no held key with a decodable Ed25519 pubkey, so "
      "their subject digest cannot be computed; every revocation reader keys on it "
      "(FenraPersist#784)";
  // Opened twice on purpose: the first refusal must not be remembered as a finished step that the
  // second open would skip.
  EXPECT_EQ(open_error("sqlite:///" + path), refusal);
  EXPECT_EQ(open_error("sqlite:///" + path), refusal);

  raw(path).execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
      "identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('key-absent', 'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=', 'hybrid', 'agent', "
      "'r', 't', '{}', x'00', 's', 'k', 't', 'h', 't')");
  // The inserted key is the 32-byte one from the digest test above, which is why the same digest
  // is expected below.
  EXPECT_EQ(open_error("sqlite:///" + path), "no error");
  Connection check = raw(path);
  EXPECT_EQ(text_of(check, "SELECT revoked_key_sha256_ed25519_raw FROM federation_revocations"),
            "ae216c2ef5247a3782c135efa279a3e4cdc61094270f5d2be58c6204b7a612c9");
}

// The progress handler every connection of a child process gets: counts SQLite VM work and,
// once the budget is spent, kills the process on the spot (no unwinding, no rollback).
std::int64_t g_progress_calls = 0;
// Zero means never: the counter is raised before it is compared, so it starts at 1 and cannot
// equal 0.
std::int64_t g_kill_at = 0;
// SIGKILL cannot be caught, so the process stops in the middle of SQLite's work as in a crash.
// Returning 0 lets the statement go on; another value would make SQLite interrupt it.
int count_or_kill(void*) {
  if (++g_progress_calls == g_kill_at) ::raise(SIGKILL);
  return 0;
}
// Has the shape of a SQLite extension entry point, which SQLite calls for each new connection. A
// result other than SQLITE_OK would make that open fail.
int install_progress_handler(sqlite3* db, char**, const sqlite3_api_routines*) {
  // Calls the handler about once per 50 virtual machine instructions. The counter is global, so
  // connections of the process add to one total.
  sqlite3_progress_handler(db, 50, &count_or_kill, nullptr);
  return SQLITE_OK;
}

// Opens `dsn` in a child whose connections run the handler above; returns the child's status
// and, when it finished, the progress count it reached.
std::pair<int, std::int64_t> open_in_child(const std::string& dsn, std::int64_t kill_at) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Set after the fork, so only the child's copy changes and the parent cannot kill itself.
    g_kill_at = kill_at;
    // Registered in the child alone, which leaves the parent's later connections without the
    // handler. The cast is needed because the SQLite API takes a plain void function pointer.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install_progress_handler));
    try {
      open(dsn, false);
    } catch (...) {
      // A failed open ends with its own exit code, so the caller can tell it from success and from
      // the kill.
      _exit(3);
    }
    (void)!::write(fds[1], &g_progress_calls, sizeof g_progress_calls);
    _exit(0);
  }
  ::close(fds[1]);
  // Stays 0 when the child is killed, since it dies before writing and the read finds end of file.
  std::int64_t calls = 0;
  (void)!::read(fds[0], &calls, sizeof calls);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status, to be taken apart with the WIF macros by the caller.
  return {status, calls};
}

// Measures a complete first open, then repeats it on a new file with the process killed at several
// fractions of that work. The leftover must be a sound database with at most the full history, and
// an ordinary open must finish it.
TEST(SqliteOpen, ProcessKilledMidMigrationLeavesADatabaseTheNextOpenCompletes) {
  TempDir dir;
  // How much work a whole first open is, measured on a throwaway file.
  auto [status, total] = open_in_child("sqlite:///" + dir.file("measure.db"), 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Guarantees that a tenth of the total is at least 1; a kill point of 0 would mean no kill at
  // all.
  ASSERT_GT(total, 10);

  const std::string path = dir.file("node.db");
  const std::int64_t embedded = static_cast<std::int64_t>(embedded_migrations().size());
  bool interrupted_a_migration_run = false;
  // For a total of 1000 the kill points would be 100, 250, 500 and 750, spread so that some fall
  // between the first and last migration.
  for (std::int64_t kill_at : {total / 10, total / 4, total / 2, total * 3 / 4}) {
    SCOPED_TRACE(kill_at);
    std::filesystem::remove(path);
    auto [killed, unused] = open_in_child("sqlite:///" + path, kill_at);
    // The child must have died from the signal; one that finished would have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    {
      // The plain connection lives in its own block, so it is closed before the store opens the
      // file again.
      Connection left = raw(path);
      EXPECT_EQ(text_of(left, "PRAGMA integrity_check"), "ok");
      // Whatever the history records is fully there; the interrupted migration is not.
      std::int64_t recorded = 0;
      // An early kill can come before the history table exists; counting its rows then would fail,
      // so such a file counts as 0 recorded.
      if (int_of(left, "SELECT count(*) FROM sqlite_master WHERE name = 'fenra_schema_history'")) {
        recorded = int_of(left, "SELECT count(*) FROM fenra_schema_history");
      }
      EXPECT_LE(recorded, embedded);
      // Notes whether a kill left a partial history, with some migrations recorded but not the
      // full list.
      interrupted_a_migration_run |= recorded > 0 && recorded < embedded;
    }
    EXPECT_EQ(open_error("sqlite:///" + path), "no error");
    Connection done = raw(path);
    EXPECT_EQ(int_of(done, "SELECT count(*) FROM fenra_schema_history"), embedded);
    EXPECT_EQ(text_of(done, "PRAGMA integrity_check"), "ok");
  }
  // Without this the test could pass with kills that fell only before the first migration or after
  // the last.
  EXPECT_TRUE(interrupted_a_migration_run);
}

// A seed row as the compiled-in documents carry it: a decodable key, no row hash.
records::SignedKeyRecord seed_row(const std::string& key_id) {
  records::KeyRecord record = key_test::key_record(key_id, "accord_holder");
  record.pubkey_ed25519_base64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  // Left empty because the seeding computes the hash itself; the expected records below fill it in
  // the same way.
  record.persist_row_hash = "";
  record.attestation_evidence = base::json::parse(R"({"kind":"generation_custody"})");
  return {record};
}

// Gives an empty optional when the key was not written, which the failure test uses to see where
// the seeding stopped.
std::optional<records::KeyRecord> seeded(SqliteBackend& backend, const std::string& key_id) {
  return backend.run_reader_task([&](Connection& c) { return select_key_record(c, key_id); });
}

TEST(GenesisSeed, WritesEachRowOnceWithItsRowHash) {
  auto backend = key_test::memory_store();
  const std::vector<records::SignedKeyRecord> rows = {seed_row("holder-1"), seed_row("holder-2")};
  base::log::Capture capture;
  // The return value is the number of rows newly written, not the number offered.
  EXPECT_EQ(seed_genesis_rows(*backend, rows), 2u);
  for (const auto& row : rows) {
    records::KeyRecord expected = row.record;
    // The hash is taken over the seed row, whose own hash field is still empty, and the full
    // comparison then shows that no other field changed on the way in.
    expected.persist_row_hash = codecs::key_record_row_hash(row.record);
    EXPECT_EQ(seeded(*backend, row.record.key_id), expected);
  }
  // group_concat promises no order, which does not matter here as both values are equal.
  EXPECT_EQ(backend->run_reader_task([](Connection& c) {
    return text_of(c, "SELECT group_concat(consent_role) FROM federation_keys");
  }),
            "unregistered,unregistered");

  // The same seed again, even one whose content moved: nothing is written.
  std::vector<records::SignedKeyRecord> again = rows;
  again[0].record.identity_ref = "moved";
  // A key id already present is left alone even when the offered content differs, so the stored
  // identity_ref keeps its first value.
  EXPECT_EQ(seed_genesis_rows(*backend, again), 0u);
  EXPECT_EQ(seeded(*backend, "holder-1")->identity_ref, rows[0].record.identity_ref);
  // Covers both seedings: neither the first write nor the skipped repeat logs anything.
  EXPECT_TRUE(capture.events().empty()) << (capture.lines().empty() ? "" : capture.lines()[0]);
}

// Spoils the middle of three rows in different ways. The first row stays written, the third is not
// tried, and the failure shows up as a count of 1 and a single warning, not as an exception.
TEST(GenesisSeed, FirstFailingRowEndsTheSeedingWithAWarningOnly) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(records::KeyRecord&);
    // Empty when the test checks only that the row is refused, not the wording of the error.
    std::string error;
  };
  const Case cases[] = {
      {"algorithm", [](records::KeyRecord& r) { r.algorithm = "ed25519"; },
       "invalid argument: genesis seed algorithm must be 'hybrid' (got 'ed25519')"},
      {"consent role", [](records::KeyRecord& r) { r.consent_role = "Peer"; },
       "invalid argument: consent_role 'Peer' is not a recognized VR 3.4.7.2 token (expected one "
       "of: unregistered, temporary, partnered, anonymous, authorized_review, peer)"},
      {"content hash", [](records::KeyRecord& r) { r.original_content_hash = "xyz"; }, ""},
      {"ed25519 key", [](records::KeyRecord& r) { r.pubkey_ed25519_base64 = "AAAA"; }, ""},
      {"node and agent", [](records::KeyRecord& r) { r.identity_type = "node,agent"; }, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto backend = key_test::memory_store();
    std::vector<records::SignedKeyRecord> rows = {seed_row("holder-1"), seed_row("holder-2"),
                                                  seed_row("holder-3")};
    test.spoil(rows[1].record);
    base::log::Capture capture;
    EXPECT_EQ(seed_genesis_rows(*backend, rows), 1u);
    EXPECT_TRUE(seeded(*backend, "holder-1").has_value());
    EXPECT_FALSE(seeded(*backend, "holder-2").has_value());
    EXPECT_FALSE(seeded(*backend, "holder-3").has_value());  // never reached
    // Fatal, because the event is taken by index just below.
    ASSERT_EQ(capture.events().size(), 1u);
    const base::log::Event event = capture.events()[0];
    EXPECT_EQ(event.level, base::log::Level::kWarn);
    EXPECT_EQ(event.target, "fenra_persist::engine");
    EXPECT_EQ(event.message, "genesis: accord-holder seed write failed");
    ASSERT_EQ(event.fields.size(), 1u);
    EXPECT_EQ(event.fields[0].name, "error");
    if (!test.error.empty()) {
      EXPECT_EQ(event.fields[0].value, test.error);
    }
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
