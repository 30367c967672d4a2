#pragma once

// The PostgreSQL test server and a database of one test's own on it. scripts/with-postgres
// starts the server and exports FENRA_TEST_POSTGRES_URL; each ScratchDatabase creates a database
// whose name is made here (prefix, process id, a counter), never taken from outside, and drops
// it (closing any connection still open to it) when it goes. Tests may therefore run in
// parallel, in one process or several.
//
// A scratch database is at the newest schema from the start: a copy of a template migrated once
// on the server (store/tests/support/postgres_template.hpp), so migrating it again applies
// nothing. A test of the migrations themselves asks for an empty one (kEmptyDatabase).

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenra/store/postgres/pg.hpp"
#include "store/tests/support/postgres_template.hpp"

namespace fenra::store::postgres::test {

// The test server's URL; empty when no server was started.
inline std::string server_url() {
  const char* url = std::getenv("FENRA_TEST_POSTGRES_URL");
  return url ? url : "";
}

// Skips the test when there is no server, and fails it under CI, where the server must be there.
#define REQUIRE_SERVER()                                                              \
  do {                                                                                \
    if (::fenra::store::postgres::test::server_url().empty()) {              \
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI"; \
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";             \
    }                                                                                 \
  } while (0)

// Asks ScratchDatabase for an empty database, which the test migrates itself.
struct EmptyDatabase {};
inline constexpr EmptyDatabase kEmptyDatabase{};

class ScratchDatabase {
 public:
  // `prefix` starts the database name ("fenra_mig_fresh" gives "fenra_mig_fresh_<pid>_<n>"); a
  // constant of the test, made of lower-case letters, digits and underscores.
  // `options` (a constant of the test) are the CREATE DATABASE options of a database made
  // otherwise than the server's default (another collation, say); the copy takes them from its
  // template, which is made with them.
  explicit ScratchDatabase(std::string_view prefix, std::string_view options = {})
      : name_(next_name(prefix)), url_(database_url(server_url(), name_)) {
    create_migrated_database(server_url(), name_, options);
  }
  // An empty database: what CREATE DATABASE with `options` makes.
  ScratchDatabase(EmptyDatabase, std::string_view prefix, std::string_view options = {})
      : name_(next_name(prefix)), url_(database_url(server_url(), name_)) {
    PgConnection::connect(server_url())
        .exec_script("CREATE DATABASE " + name_ + (options.empty() ? "" : " ") +
                     std::string(options));
  }
  ~ScratchDatabase() {
    try {
      PgConnection::connect(server_url())
          .exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const PgError&) {
      // The server is gone or refuses: nothing is left to clean up from here.
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  PgConnection connect() const { return PgConnection::connect(url_); }

 private:
  static std::string next_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }

  std::string name_;
  std::string url_;
};

}  // namespace fenra::store::postgres::test
