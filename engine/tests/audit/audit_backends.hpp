#pragma once

// The two relational backends the audit chain runs on, each opened fresh for one test: a SQLite
// file in a temporary directory and a PostgreSQL scratch database (skipped without a server).
// `exec` runs planted SQL on a connection of the test's own, beside the store's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/postgres/audit/audit_rows.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/audit/audit_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::audit::test {

enum class Kind { kSqlite, kPostgres };

inline std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "Sqlite" : "Postgres";
}

class Backend {
 public:
  explicit Backend(Kind kind) : kind_(kind) {
    static std::atomic<int> counter{0};
    if (kind == Kind::kSqlite) {
      dir_ = std::filesystem::temp_directory_path() /
             ("fenra-audit-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
      std::filesystem::create_directories(dir_);
      dsn_ = "sqlite:///" + (dir_ / "node.db").string();
      sqlite_ = store::sqlite::open(dsn_, false);
      rows_ = store::sqlite::make_audit_rows(sqlite_);
    } else {
      pg_db_.emplace("fenra_audit");
      dsn_ = pg_db_->url();
      postgres_ = store::postgres::PostgresBackend::open(dsn_);
      store::postgres::run_migrations(*postgres_);
      rows_ = store::postgres::make_audit_rows(postgres_);
    }
  }
  ~Backend() {
    rows_.reset();
    sqlite_.reset();
    postgres_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Kind kind() const { return kind_; }
  const std::shared_ptr<store::AuditRows>& rows() const { return rows_; }
  const std::string& dsn() const { return dsn_; }
  // A second, independent handle on the same database (another "process" view).
  std::shared_ptr<store::AuditRows> reopen() const {
    if (kind_ == Kind::kSqlite)
      return store::sqlite::make_audit_rows(store::sqlite::open(dsn_, false));
    return store::postgres::make_audit_rows(store::postgres::PostgresBackend::open(dsn_));
  }

  // Runs `sql` (no parameters) through the store's own connection; SQLite and PostgreSQL
  // spellings are given apart where they differ.
  void exec(const std::string& sqlite_sql, const std::string& postgres_sql) const {
    if (kind_ == Kind::kSqlite) {
      sqlite_->run_writer_task(
          [&](store::sqlite::Connection& db) { db.execute_batch(sqlite_sql); });
    } else {
      postgres_->client()->exec_script(postgres_sql);
    }
  }
  void exec(const std::string& sql) const { exec(sql, sql); }

  // The first column of the first row of `sql`, as text (NULL as none).
  std::optional<std::string> scalar(const std::string& sqlite_sql,
                                    const std::string& postgres_sql) const {
    if (kind_ == Kind::kSqlite) {
      return sqlite_->run_writer_task([&](store::sqlite::Connection& db) {
        auto statement = db.prepare(sqlite_sql);
        if (!statement.step() || statement.column_is_null(0)) return std::optional<std::string>();
        if (statement.column_type(0) == store::sqlite::ColumnType::kInteger) {
          return std::optional<std::string>(std::to_string(statement.column_int64(0)));
        }
        return std::optional<std::string>(statement.column_text(0));
      });
    }
    auto result =
        postgres_->client()->exec("SELECT (x.c)::text FROM (" + postgres_sql + ") AS x(c)");
    if (result.rows() == 0) return std::nullopt;
    return result.opt_text(0, 0);
  }
  std::optional<std::string> scalar(const std::string& sql) const { return scalar(sql, sql); }

  // Table names: SQLite prefixes the chain table, PostgreSQL qualifies every table.
  std::string audit_log() const {
    return kind_ == Kind::kSqlite ? "fenralens_audit_log" : "fenralens.audit_log";
  }
  std::string table(const std::string& bare) const {
    return kind_ == Kind::kSqlite ? bare : "fenralens." + bare;
  }

  const std::shared_ptr<store::sqlite::SqliteBackend>& sqlite() const { return sqlite_; }
  const std::shared_ptr<store::postgres::PostgresBackend>& postgres() const { return postgres_; }

 private:
  Kind kind_;
  std::filesystem::path dir_;
  std::string dsn_;
  std::optional<store::postgres::test::ScratchDatabase> pg_db_;
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<store::postgres::PostgresBackend> postgres_;
  std::shared_ptr<store::AuditRows> rows_;
};

// The parameter fixture: opens the backend, skipping PostgreSQL without a test server.
class AuditBackendTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPostgres) REQUIRE_SERVER();
    backend_ = std::make_unique<Backend>(GetParam());
  }
  void TearDown() override { backend_.reset(); }
  Backend& backend() { return *backend_; }

  std::unique_ptr<Backend> backend_;
};

}  // namespace fenra::engine::audit::test
