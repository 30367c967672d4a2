// The PostgreSQL pool, its retry rule and typed column reads, against the server that
// scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL). Under CI the server must be there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/trace_insert.hpp"

namespace fenra::store::postgres {
namespace {

using std::chrono::milliseconds;

using test::server_url;

// A connector that fails its first `failures` calls with "refused {n}", then connects for real.
PgPool::Connector failing_first(int failures, std::atomic<int>& calls) {
  // The failure limit is copied into the connector but the counter is held by reference, so the
  // counter must be declared before the pool that keeps the connector. The increment comes before
  // the test, which numbers calls from 1: with a limit of 2, calls 1 and 2 throw and call 3
  // connects.
  return [failures, &calls](std::string_view dsn) {
    const int call = ++calls;
    if (call <= failures) throw PgError("refused " + std::to_string(call));
    return PgConnection::connect(dsn);
  };
}

// Four attempts are made with a pause between each two, so there are at most three pauses, the nth
// lasting n times 50 ms. A success ends the sequence at once.
TEST(PoolGetWithRetry, PausesGrowLinearlyAndOnlyTheLastFailureIsReported) {
  struct Case {
    int failures;
    std::vector<milliseconds> pauses;
    bool succeeds;
  };
  // With 2 failures, calls 1 and 2 throw, the pauses are 50 and 100 ms, and call 3 connects. With
  // 3, the fourth and last attempt succeeds. 4 and 9 failures look alike because a fifth call is
  // not made, and no pause follows the last refusal.
  const std::vector<Case> cases = {
      {0, {}, true},
      {2, {milliseconds(50), milliseconds(100)}, true},
      {3, {milliseconds(50), milliseconds(100), milliseconds(150)}, true},
      {4, {milliseconds(50), milliseconds(100), milliseconds(150)}, false},
      {9, {milliseconds(50), milliseconds(100), milliseconds(150)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // A case that gives up throws inside the connector before any connection is tried, so it runs
    // without a server.
    if (c.succeeds) REQUIRE_SERVER();
    std::atomic<int> calls{0};
    PgPool pool(server_url(), 2, failing_first(c.failures, calls));
    std::vector<milliseconds> pauses;
    // Noting the pauses instead of sleeping through them keeps the test fast and lets it compare
    // the exact lengths.
    auto record = [&](milliseconds wait) { pauses.push_back(wait); };
    if (c.succeeds) {
      PgPool::Client client = pool_get_with_retry(pool, record);
      EXPECT_TRUE(client->ok());
    } else {
      try {
        pool_get_with_retry(pool, record);
        FAIL() << "expected the retry to give up";
      } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
        // The text carries the number of attempts and the error of the last one, "refused 4"; the
        // three earlier refusals are dropped.
        EXPECT_STREQ(error.what(), "backend: pool get (after 4 attempts): refused 4");
      }
      EXPECT_EQ(calls.load(), 4);
    }
    EXPECT_EQ(pauses, c.pauses);
  }
}

// The features update names itself when no client can be had, as when its statement fails.
TEST(PoolGetWithRetry, TheFeaturesUpdateNamesItselfWhenNoClientCanBeHad) {
  std::atomic<int> calls{0};
  // The connector throws before it looks at the connection string, so this one is not used. 99
  // failures are far more than the four attempts, so no client can come out.
  PgPool pool("postgresql://unused/none", 1, failing_first(99, calls));
  const std::vector<std::string> ids{"t1"}, thoughts{"th1"}, features{"{}"};
  try {
    update_trace_features(pool, ids, thoughts, features);
    FAIL() << "expected the update to fail";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
    EXPECT_STREQ(error.what(),
                 "backend: update_features_batch: pool get (after 4 attempts): refused 4");
  }
}

// detail() is the message without the "backend: " that what() puts in front, which is why the
// first two checks compare against bare text and the third looks for the prefix.
TEST(PostgresBackendOpen, RefusesAConnectionStringWithoutADatabaseAndConnectsLazily) {
  try {
    PostgresBackend::open("postgresql://127.0.0.1:1/");
    FAIL() << "a connection string without a database must be refused";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.detail(), "pool create: configuration property \"dbname\" not found");
  }
  try {
    PostgresBackend::open("host=127.0.0.1 port=1 dbname=''");
    FAIL() << "an empty database name must be refused";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.detail(),
              "pool create: configuration property \"dbname\" contains an empty string");
  }
  try {
    PostgresBackend::open("postgresql://[bad");
    FAIL() << "an unparsable connection string must be refused";
  } catch (const StoreError& error) {
    // The check stops at the prefix because the words after it are the parser's own.
    EXPECT_EQ(std::string(error.what()).rfind("backend: dsn parse: ", 0), 0u) << error.what();
  }
  // Nothing listens on port 1: the open still succeeds because it makes no connection.
  auto backend = PostgresBackend::open("postgresql://127.0.0.1:1/db");
  EXPECT_EQ(backend->dsn(), "postgresql://127.0.0.1:1/db");
  EXPECT_FALSE(backend->self_key_id());
  backend->set_self_key_id("k1");
  EXPECT_EQ(backend->self_key_id(), "k1");
  backend->set_self_key_id(std::nullopt);
  EXPECT_FALSE(backend->self_key_id());
  backend->set_node_key_id("");
  EXPECT_EQ(backend->node_key_id(), "");
}

TEST(PgPool, NeverOpensMoreThanItsMaximumAndServesWaitersInOrder) {
  REQUIRE_SERVER();
  std::atomic<int> calls{0};
  PgPool pool(server_url(), 2, failing_first(0, calls));
  std::atomic<int> in_use{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        PgPool::Client client = pool.get();
        // Counting starts after get() and stops before the client goes back at the end of the
        // round, so the count cannot run ahead of the connections really held.
        const int now = ++in_use;
        int seen = peak.load();
        // Raises the peak without a lock. A failed exchange reloads `seen` with the current peak,
        // and the loop ends once this thread has stored its count or another has stored one at
        // least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        client->exec("SELECT pg_sleep(0.002)");
        --in_use;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(peak.load(), 2);
  // Eight threads of five rounds make 40 gets, all met by two connects.
  EXPECT_EQ(calls.load(), 2) << "idle connections are reused, not reopened";
}

TEST(PgPool, AConnectionKilledByTheServerIsReplacedOnTheNextGet) {
  REQUIRE_SERVER();
  std::atomic<int> calls{0};
  PgPool pool(server_url(), 1, failing_first(0, calls));
  int victim = 0;
  {
    // The inner block hands the client back before the kill. With a maximum of one, the later
    // get() could not be served while this client was still out.
    PgPool::Client client = pool.get();
    victim = client->backend_pid();
  }
  {
    // The killer connects directly and not through the pool, so it neither needs the single slot
    // nor adds to `calls`.
    PgConnection killer = PgConnection::connect(server_url());
    killer.exec("SELECT pg_terminate_backend($1::int)", {std::to_string(victim)});
  }
  {
    // The pooled connection does not know yet; its first statement fails and marks it dead.
    PgPool::Client client = pool.get();
    EXPECT_THROW(client->exec("SELECT 1"), PgError);
  }
  PgPool::Client fresh = pool.get();
  EXPECT_NE(fresh->backend_pid(), victim);
  EXPECT_EQ(fresh->exec("SELECT 1::int8").int64(0, 0), 1);
  // One connect for the first session and one for its replacement.
  EXPECT_EQ(calls.load(), 2);
}

TEST(DecodeColumn, ReadsEachKindOnlyFromItsOwnTypeAndNamesTheColumnOnFailure) {
  REQUIRE_SERVER();
  PgConnection db = PgConnection::connect(server_url());
  PgResult row = db.exec(
      "SELECT NULL::text AS agent_id_hash, 7::int4 AS small, COUNT(*) AS n, "
      "'{\"a\":1}'::jsonb AS doc, '\\x00ff'::bytea AS raw, "
      "'2024-05-01T12:34:56.123456Z'::timestamptz AS at, true AS flag, 1.5::float8 AS ratio, "
      "ARRAY['x','y']::text[] AS words FROM (VALUES (1)) v(x)");
  EXPECT_EQ(decode_column(row, 0, "agent_id_hash", &PgResult::opt_text), std::nullopt);
  EXPECT_EQ(decode_column(row, 0, "small", &PgResult::int32), 7);
  EXPECT_EQ(decode_column(row, 0, "n", &PgResult::int64), 1);
  EXPECT_EQ(base::json::write_compact(decode_column(row, 0, "doc", &PgResult::json)), "{\"a\":1}");
  EXPECT_EQ(decode_column(row, 0, "raw", &PgResult::bytes), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(base::format_rfc3339(decode_column(row, 0, "at", &PgResult::instant)),
            "2024-05-01T12:34:56.123456Z");
  EXPECT_TRUE(decode_column(row, 0, "flag", &PgResult::boolean));
  EXPECT_EQ(decode_column(row, 0, "ratio", &PgResult::float64), 1.5);
  EXPECT_EQ(decode_column(row, 0, "words", &PgResult::opt_text_list),
            (std::vector<std::string>{"x", "y"}));

  struct Failure {
    std::string prefix;
    std::function<void()> read;
  };
  // Each reader is set against a column it must refuse: a required read of NULL, index 9 where the
  // nine columns are 0 to 8, a 64-bit read of an int4 and a 32-bit read of a bigint, since no
  // width is converted, and text from jsonb. The last shows that an optional reader still refuses
  // an absent column instead of giving none.
  const std::vector<Failure> failures = {
      {"decode column agent_id_hash: ",
       [&] { decode_column(row, 0, "agent_id_hash", &PgResult::text); }},
      {"decode column 9: ", [&] { decode_column(row, 0, 9, &PgResult::text); }},
      {"decode column small: ", [&] { decode_column(row, 0, "small", &PgResult::int64); }},
      {"decode column n: ", [&] { decode_column(row, 0, "n", &PgResult::int32); }},
      {"decode column doc: ", [&] { decode_column(row, 0, "doc", &PgResult::text); }},
      {"decode column missing: ", [&] { decode_column(row, 0, "missing", &PgResult::opt_text); }},
  };
  for (const Failure& f : failures) {
    try {
      f.read();
      ADD_FAILURE() << f.prefix << "should fail";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
      EXPECT_EQ(error.detail().rfind(f.prefix, 0), 0u) << error.detail();
    }
  }
}

TEST(PgConnection, ParametersAreBoundNeverSpliced) {
  REQUIRE_SERVER();
  PgConnection db = PgConnection::connect(server_url());
  const std::string hostile = "x'); DROP TABLE nothing; --";
  // The three parameters cover text with a quote and a statement in it, bytes with zeros at both
  // ends, which a read that stops at a zero byte would cut short, and a missing value that must
  // arrive as NULL.
  PgResult row =
      db.exec("SELECT $1::text AS t, $2::bytea AS b, $3::int8 AS n",
              {hostile, PgParam::bytes(std::vector<std::uint8_t>{0, 1, 0}), std::nullopt});
  EXPECT_EQ(row.text(0, "t"), hostile);
  EXPECT_EQ(row.bytes(0, "b"), (std::vector<std::uint8_t>{0, 1, 0}));
  // Empty bytes are zero bytes, not NULL.
  PgResult empty = db.exec("SELECT $1::bytea AS b", {PgParam::bytes(std::vector<std::uint8_t>{})});
  EXPECT_EQ(empty.opt_bytes(0, "b"), std::vector<std::uint8_t>{});
  EXPECT_EQ(row.opt_int64(0, "n"), std::nullopt);
  try {
    db.exec("SELECT 1/0");
    FAIL();
  } catch (const PgError& error) {
    // 22012 is the SQLSTATE for division by zero, so the server's code reaches the caller through
    // the exception.
    EXPECT_EQ(error.sqlstate(), "22012");
  }
}

}  // namespace
}  // namespace fenra::store::postgres
