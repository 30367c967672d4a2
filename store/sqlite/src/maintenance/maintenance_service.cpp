// Retention policies, the retention pass, vacuum and the archive pass of the SQLite store, all
// on the writer connection under its lock: the pass and the archive hold it from their first
// statement to their last, so no other write runs in between.

#include <chrono>
#include <memory>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/maintenance.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

using maintenance::MaintenanceError;

using maintenance::kPolicyColumns;

// Runs one unit of database work and rethrows its SqliteError as a MaintenanceError carrying the
// label, so a failed vacuum reads "VACUUM: " plus SQLite's text. Other exception types pass
// through unchanged. The decltype(auto) return lets the same wrapper serve callbacks that return a
// value and callbacks that return nothing.
template <typename F>
decltype(auto) step(std::string_view label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw MaintenanceError::backend(std::string(label) + ": " + error.what());
  }
}

// NULL has to be tested before the read: SQLite hands back a NULL column as integer 0, which would
// turn an absent threshold into one of zero bytes.
std::optional<std::uint64_t> optional_unsigned(const Statement& statement, int column) {
  if (statement.column_is_null(column)) return std::nullopt;
  return maintenance::stored_unsigned(statement.column_int64(column));
}

// The five policy columns from `first` on.
maintenance::RetentionPolicy policy_at(const Statement& statement, int first) {
  // The offsets rely on the column order of kPolicyColumns, so a change there must be mirrored
  // here. get_retention selects only those columns and passes 0; list_retention puts table_name in
  // front and passes 1.
  maintenance::RetentionPolicy policy;
  policy.time_column = statement.column_text(first);
  policy.min_keep_secs = maintenance::stored_unsigned(statement.column_int64(first + 1));
  policy.pressure_trigger_bytes = optional_unsigned(statement, first + 2);
  policy.pressure_target_bytes = optional_unsigned(statement, first + 3);
  policy.interval_secs = maintenance::stored_unsigned(statement.column_int64(first + 4));
  return policy;
}

std::int64_t pragma(Connection& db, const char* sql) {
  auto statement = db.prepare(sql);
  statement.step();
  return statement.column_int64(0);
}

// Holds no state besides the shared backend, which is why the writing operations can be const too.
class SqliteMaintenance final : public maintenance::MaintenanceService {
 public:
  explicit SqliteMaintenance(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  void set_retention(const maintenance::RetentionPolicyRow& row) const override {
    // Checked before the writer is claimed, so a policy that is refused by an exception never
    // reaches the database.
    maintenance::check_retention_policy(row);
    const maintenance::RetentionPolicy& p = row.policy;
    backend_->run_writer_task([&](Connection& db) {
      step("set_retention", [&] {
        // An upsert keyed on table_name: a second call for the same table replaces the whole
        // policy, so a pressure value left unset clears the one stored earlier. SQLite integers
        // are signed, hence the casts here and stored_unsigned on the way back.
        db.prepare(
              "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, "
              "pressure_trigger_bytes, pressure_target_bytes, interval_secs, updated_at) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(table_name) DO UPDATE SET time_column = "
              "excluded.time_column, min_keep_secs = excluded.min_keep_secs, "
              "pressure_trigger_bytes = excluded.pressure_trigger_bytes, pressure_target_bytes "
              "= excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, "
              "updated_at = excluded.updated_at")
            .bind_all(row.table_name, p.time_column, static_cast<std::int64_t>(p.min_keep_secs),
                      maintenance::column_value(p.pressure_trigger_bytes), maintenance::column_value(p.pressure_target_bytes),
                      static_cast<std::int64_t>(p.interval_secs),
                      base::format_rfc3339(base::Instant::now()))
            .run();
      });
    });
  }

  std::optional<maintenance::RetentionPolicy> get_retention(
      std::string_view table_name) const override {
    return backend_->run_writer_task(
        [&](Connection& db) -> std::optional<maintenance::RetentionPolicy> {
          return step("get_retention", [&]() -> std::optional<maintenance::RetentionPolicy> {
            auto statement = db.prepare("SELECT " + std::string(kPolicyColumns) +
                                        " FROM retention_policies WHERE table_name = ?1");
            statement.bind(1, table_name);
            // No row means the table has no policy, which is reported as an empty result and not
            // as an error.
            if (!statement.step()) return std::nullopt;
            return policy_at(statement, 0);
          });
        });
  }

  std::vector<maintenance::RetentionPolicyRow> list_retention() const override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("list_retention", [&] {
        auto statement = db.prepare("SELECT table_name, " + std::string(kPolicyColumns) +
                                    " FROM retention_policies ORDER BY table_name");
        std::vector<maintenance::RetentionPolicyRow> rows;
        while (statement.step()) rows.push_back({statement.column_text(0), policy_at(statement, 1)});
        return rows;
      });
    });
  }

  std::vector<maintenance::RetentionReport> run_retention(base::Instant now) const override {
    // This takes and releases the writer in a task of its own before the pass claims it; the pass
    // then works from this list, in table_name order.
    const std::vector<maintenance::RetentionPolicyRow> policies = list_retention();
    return backend_->run_writer_task([&](Connection& db) {
      maintenance::RetentionOps ops;
      ops.skip_refused_identifiers = true;
      // Bytes are pages times page size: 1000 pages of 4096 bytes give 4096000. Both callbacks
      // capture the connection by reference, so they are usable only inside this writer task.
      ops.database_size = [&] {
        return step("run_retention", [&] {
          return maintenance::stored_unsigned(pragma(db, "PRAGMA page_count")) *
                 maintenance::stored_unsigned(pragma(db, "PRAGMA page_size"));
        });
      };
      ops.delete_older = [&](const std::string& table, const std::string& column,
                             base::Instant cutoff) {
        return step("run_retention", [&] {
          // SQL parameters can stand for values but not identifiers, so table and column go into
          // the text and only the cutoff is bound. The comparison is strict: a row stamped exactly
          // at the cutoff stays.
          db.prepare("DELETE FROM " + table + " WHERE " + column + " < ?1")
              .bind(1, stored_instant_text(cutoff))
              .run();
          // The count belongs to the connection's latest completed write, so it must be read
          // before any other statement runs. Rows removed by triggers or cascades are not
          // included.
          return maintenance::stored_unsigned(db.changes());
        });
      };
      return maintenance::run_retention_pass(policies, now, ops);
    });
  }

  maintenance::VacuumReport vacuum() const override {
    // Started before the writer is requested, so the reported time includes any wait for it.
    const auto start = std::chrono::steady_clock::now();
    // SQLite refuses VACUUM inside an open transaction, so this batch must not be wrapped in one.
    // ANALYZE follows to refresh the planner's statistics on the rebuilt file.
    backend_->run_writer_task(
        [&](Connection& db) { step("VACUUM", [&] { db.execute_batch("VACUUM; ANALYZE;"); }); });
    return {"sqlite", maintenance::elapsed_ms_since(start)};
  }

  maintenance::ArchiveReport archive_expired(const maintenance::ArchiveWindow& window) const override {
    return backend_->run_writer_task([&](Connection& db) {
      maintenance::ArchiveReport report;
      for (const maintenance::ArchiveModule& module : maintenance::kArchiveModules) {
        // A custom window overrides the default of every module. Presence is what counts, not the
        // value: a custom window of 0 still applies.
        const std::optional<std::uint64_t> seconds =
            window.custom_seconds ? window.custom_seconds : module.default_seconds;
        const std::uint64_t removed = step(module.label, [&] {
          auto statement =
              db.prepare(window.custom_seconds ? module.sqlite_custom : module.sqlite_default);
          // Bound as a SQLite date modifier, so 86400 becomes "-86400 seconds". With neither a
          // custom nor a default window, the module's default statement runs with nothing bound.
          if (seconds) statement.bind(1, "-" + std::to_string(*seconds) + " seconds");
          statement.run();
          return maintenance::stored_unsigned(db.changes());
        });
        // Modules that removed nothing are entered too, with 0. A module that fails throws out of
        // the loop, and the counts gathered so far are lost with the report.
        report.per_module[std::string(module.key)] = removed;
        report.total_removed += removed;
      }
      return report;
    });
  }

 private:
  // Shared ownership keeps the backend alive for as long as the service is.
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

std::shared_ptr<const maintenance::MaintenanceService> make_maintenance_service(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteMaintenance>(std::move(backend));
}

}  // namespace fenra::store::sqlite
