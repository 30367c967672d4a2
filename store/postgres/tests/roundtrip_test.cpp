// A round trip through a real PostgreSQL server, proving the test harness: scripts/with-postgres
// starts a throwaway server and exports FENRA_TEST_POSTGRES_URL. Under CI the server must be
// there; elsewhere a run without it skips.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, PgConnDeleter>;
using Result = std::unique_ptr<PGresult, PgResultDeleter>;

std::string test_url() {
  const char* url = std::getenv("FENRA_TEST_POSTGRES_URL");
  return url ? url : "";
}

TEST(PostgresHarness, ParameterizedRoundTrip) {
  const std::string url = test_url();
  if (url.empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  Conn conn(PQconnectdb(url.c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  Result made(PQexec(conn.get(), "CREATE TEMP TABLE roundtrip (k text PRIMARY KEY, v bytea)"));
  ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());

  // Outside text goes in as bound parameters only; a quote in it must come back unchanged.
  const std::string key = "o'brien; DROP TABLE roundtrip; --";
  const std::string value("\x00\x01\xff", 3);
  const char* params[2] = {key.c_str(), value.data()};
  const int lengths[2] = {static_cast<int>(key.size()), static_cast<int>(value.size())};
  const int formats[2] = {0, 1};
  Result put(PQexecParams(conn.get(), "INSERT INTO roundtrip (k, v) VALUES ($1, $2)", 2, nullptr,
                          params, lengths, formats, 0));
  ASSERT_EQ(PQresultStatus(put.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());

  Result got(PQexecParams(conn.get(), "SELECT v FROM roundtrip WHERE k = $1", 1, nullptr, params,
                          lengths, formats, 1));
  ASSERT_EQ(PQresultStatus(got.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(PQntuples(got.get()), 1);
  EXPECT_EQ(std::string(PQgetvalue(got.get(), 0, 0), PQgetlength(got.get(), 0, 0)), value);
}

}  // namespace
