#pragma once

// The PostgreSQL test server and a database of one test's own on it. scripts/with-postgres
// starts the server and exports FENRA_TEST_POSTGRES_URL; each ScratchDatabase creates a database
// whose name is made here (prefix, process id, a counter), never taken from outside, and drops
// it (closing any connection still open to it) when it goes. Tests may therefore run in
// parallel, in one process or several.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenra/store/postgres/pg.hpp"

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

class ScratchDatabase {
 public:
  // `prefix` starts the database name ("fenra_mig_fresh" gives "fenra_mig_fresh_<pid>_<n>"); a
  // constant of the test, made of lower-case letters, digits and underscores.
  // `options` (a constant of the test) follows the name in CREATE DATABASE, for a database
  // made otherwise than the server's default (another collation, say).
  explicit ScratchDatabase(std::string_view prefix, std::string_view options = {}) {
    static std::atomic<int> counter{0};
    name_ =
        std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    PgConnection::connect(server_url())
        .exec_script("CREATE DATABASE " + name_ + (options.empty() ? "" : " ") +
                     std::string(options));
    const std::string base = server_url();
    url_ = base.substr(0, base.rfind('/') + 1) + name_;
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
  std::string name_;
  std::string url_;
};

}  // namespace fenra::store::postgres::test
