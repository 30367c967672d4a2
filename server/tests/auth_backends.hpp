#pragma once

// The certificate stores the sign-in tests run over: a SQLite file in a temporary folder,
// SQLite in memory and (under scripts/with-postgres) a scratch PostgreSQL database, each with
// its migrations run and the same node's federation directory beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node/sign_in/store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::server::node::sign_in::test {

// Every kind, whatever this run has: the test list is fixed when the binary is built, and a
// PostgreSQL case skips (fails under CI) in a run without the test server.
inline std::vector<std::string> backend_names() {
  return {"sqlite_file", "sqlite_memory", "postgres"};
}

// Owns one opened store of the named kind for one test.
class OpenedBackend {
 public:
  explicit OpenedBackend(const std::string& kind) {
    base::log::Capture quiet;
    if (kind == "postgres") {
      if (store::postgres::test::server_url().empty()) return;  // available() says so
      scratch_ = std::make_unique<store::postgres::test::ScratchDatabase>("fenra_auth");
      pg_ = store::postgres::PostgresBackend::open(scratch_->url(), 4);
      store::postgres::run_migrations(*pg_);
      auto directory = store::postgres::PostgresDirectory::create(pg_);
      store_ =
          std::make_unique<WaCertStore>(store::postgres::make_wa_cert_store(pg_), directory);
      return;
    }
    std::string dsn = "sqlite::memory:";
    if (kind == "sqlite_file") {
      static int counter = 0;
      dir_ = std::filesystem::temp_directory_path() /
             ("fenra-auth-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      dsn = "sqlite:///" + (dir_ / "node.db").string();
    }
    sqlite_ = store::sqlite::open(dsn, kind == "sqlite_memory");
    auto directory = store::sqlite::SqliteDirectory::create(sqlite_);
    store_ =
        std::make_unique<WaCertStore>(store::sqlite::make_wa_cert_store(sqlite_), directory);
  }
  ~OpenedBackend() {
    store_.reset();
    sqlite_.reset();
    pg_.reset();
    scratch_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  bool available() const { return store_ != nullptr; }
  const WaCertStore& store() const { return *store_; }
  const std::shared_ptr<store::sqlite::SqliteBackend>& sqlite() const { return sqlite_; }
  const std::shared_ptr<store::postgres::PostgresBackend>& postgres() const { return pg_; }
  // Whichever of the two is open.
  std::shared_ptr<store::Backend> backend() const {
    if (sqlite_) return sqlite_;
    return pg_;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<store::postgres::PostgresBackend> pg_;
  std::unique_ptr<WaCertStore> store_;
};

// A test over each backend kind; the backend is opened before SetUp, which skips the test when
// the kind is not available in this run (and fails it under CI).
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  BackendTest() : backend_(GetParam()) {}
  void SetUp() override {
    if (backend_.available()) return;
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  OpenedBackend backend_;
};

inline WaCert make_cert(std::string wa_id, std::string name, WaRole role,
                        base::Instant created = base::Instant{1'700'000'000, 0}) {
  WaCert cert;
  cert.wa_id = wa_id;
  cert.name = std::move(name);
  cert.role = role;
  cert.pubkey = "pk-" + wa_id;
  cert.jwt_kid = "kid-" + wa_id;
  cert.scopes = base::json::Value(base::json::Array{});
  cert.created = created;
  return cert;
}

}  // namespace fenra::server::node::sign_in::test
