/*
 * Lets one test body run on either database behind the same store_ and service_. SetUp opens the
 * backend named by the test parameter, and from then on a non-null sqlite_ tells the helpers which
 * connection, table spelling and time function to use. A usable master key has two halves, a
 * database row and bytes held by the process, and the key helpers keep them in step. The held
 * bytes outlive the fixture, so tests take a fresh key_ref and forget it at the end.
 */
#pragma once

// One secrets store per relational backend for the service tests: a fresh SQLite file in a
// temporary directory, or a fresh migrated PostgreSQL database (skipped without a test
// server). Master-key rows are written with plain SQL, as a rotation would leave them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/engine/secrets/secrets_service.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::secrets::test {

enum class Backend { kSqlite, kPostgres };
using Cells = std::vector<std::optional<std::string>>;

// Becomes the last part of the test name, where googletest accepts only letters, digits and
// underscores.
inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

class SecretsBackendTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      // Comes first so that a skipped test has created nothing; the members then stay null and
      // TearDown has nothing to remove.
      REQUIRE_SERVER();
      scratch_ = std::make_unique<store::postgres::test::ScratchDatabase>("fenra_secrets");
      postgres_ = store::postgres::PostgresBackend::open(scratch_->url());
      // The tables must exist before the store is used, and a scratch database starts without
      // them.
      store::postgres::run_migrations(*postgres_);
      store_ = store::postgres::make_secrets_store(postgres_);
    } else {
      dir_ = test_support::make_temp_folder("fenra-secrets-");
      sqlite_ = store::sqlite::open("sqlite:///" + db_path().string(), false);
      store_ = store::sqlite::make_secrets_store(sqlite_);
    }
    service_ = std::make_unique<SecretsService>(store_);
  }
  void TearDown() override {
    sqlite_.reset();
    // dir_ is filled in by the SQLite branch alone, and the check keeps a PostgreSQL or skipped
    // run from removing an empty path.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path db_path() const { return dir_ / "node.db"; }

  // Runs a script that may hold several statements. PostgreSQL gets a new connection for each
  // call, so session settings do not carry over to the next one.
  void exec(const std::string& sql) {
    if (sqlite_) {
      sqlite_->writer()->run([&](store::sqlite::Connection& c) { c.execute_batch(sql); });
    } else {
      scratch_->connect().exec_script(sql);
    }
  }
  // Every row of a query as text cells (NULL as none).
  std::vector<Cells> rows(const std::string& sql, int columns) {
    std::vector<Cells> out;
    if (sqlite_) {
      sqlite_->writer()->run([&](store::sqlite::Connection& c) {
        store::sqlite::Statement statement = c.prepare(sql);
        while (statement.step()) {
          Cells cells;
          // The caller's column count must match the select list, because cells are read by
          // position.
          for (int i = 0; i < columns; ++i) cells.push_back(statement.column_optional_text(i));
          out.push_back(std::move(cells));
        }
      });
    } else {
      auto connection = scratch_->connect();
      const auto result = connection.exec(sql);
      for (int r = 0; r < result.rows(); ++r) {
        Cells cells;
        for (int i = 0; i < columns; ++i) cells.push_back(result.opt_text(r, i));
        out.push_back(std::move(cells));
      }
    }
    return out;
  }
  // SQLite spells the schema as a name prefix: "secrets" becomes fenralens_secrets_secrets there
  // and fenralens_secrets.secrets on PostgreSQL.
  std::string table(std::string_view name) const {
    return (sqlite_ ? "fenralens_secrets_" : "fenralens_secrets.") + std::string(name);
  }
  std::string now_sql() const { return sqlite_ ? "strftime('%Y-%m-%d %H:%M:%f', 'now')" : "NOW()"; }

  // A master-key row ('software' or 'hardware'); active unless staged.
  void add_key_row(const std::string& ref, const std::string& kind, bool active = true) {
    // The values are pasted into the statement as they stand, so ref and kind must not contain a
    // quote. A staged row is one whose activated_at is NULL.
    exec("INSERT INTO " + table("master_key_meta") +
         " (key_ref, key_kind, activated_at) VALUES ('" + ref + "', '" + kind + "', " +
         (active ? now_sql() : "NULL") + ")");
  }
  // An active software key held by this process.
  void install_software_key(const std::string& ref, std::uint8_t fill) {
    // The row goes first: if the one-active index refuses it, exec throws and no bytes are left
    // held for a key that has no row.
    add_key_row(ref, "software");
    MasterKeyBytes bytes;
    bytes.fill(fill);
    store_software_key(ref, bytes);
  }
  // Retires `old_ref` for `new_ref`, both software, new bytes held.
  void rotate_to(const std::string& old_ref, const std::string& new_ref, std::uint8_t fill) {
    // The old key must be retired before the new one is added, because two active rows are
    // refused. Its bytes stay held until the test forgets them, and no stored secret is sealed
    // again.
    exec("UPDATE " + table("master_key_meta") + " SET deactivated_at = " + now_sql() +
         ", rotated_to = NULL WHERE key_ref = '" + old_ref + "'");
    install_software_key(new_ref, fill);
  }
  // Takes a JSON array of patterns and wraps it in the catalog object. The version inside that
  // object is fixed text, separate from the one the store counts up.
  void set_catalog(const std::string& patterns_json) {
    store_->update_filter_config(
        "global", base::json::parse("{\"patterns\":" + patterns_json + ",\"version\":1}"),
        "operator");
  }

  // Declared first and therefore destroyed last, after the service, store and backend that use the
  // database.
  std::unique_ptr<store::postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<store::postgres::PostgresBackend> postgres_;
  std::filesystem::path dir_;
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<const store::secrets::SecretsStore> store_;
  std::unique_ptr<SecretsService> service_;
};

}  // namespace fenra::engine::secrets::test
