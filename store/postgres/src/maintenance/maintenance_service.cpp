// Retention policies, the retention pass, vacuum and the archive pass of the PostgreSQL store.
// Each operation holds one pooled connection for its whole run and opens no transaction, so
// every DELETE commits by itself; other connections keep writing meanwhile.

#include <chrono>
#include <memory>
#include <string>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/maintenance.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using maintenance::MaintenanceError;

using maintenance::kPolicyColumns;

// Runs fn and returns its result, void included, turning database and decoding failures into a
// backend MaintenanceError that starts with the label. Other exceptions pass through. Column reads
// belong inside fn too, since a read outside it would escape with its raw error type.
template <typename F>
decltype(auto) step(std::string_view label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw MaintenanceError::backend(std::string(label) + ": " + error.what());
  } catch (const StoreError& error) {  // a column that does not decode
    throw MaintenanceError::backend(std::string(label) + ": " + error.what());
  }
}

// Reads by column name, so it serves both the single lookup and the listing, whose extra
// table_name column it ignores. The figures are held as signed 64-bit integers and go through
// stored_unsigned on the way back; the two pressure columns may be NULL.
maintenance::RetentionPolicy policy_at(const PgResult& result, int row) {
  maintenance::RetentionPolicy policy;
  policy.time_column = result.text(row, "time_column");
  policy.min_keep_secs = maintenance::stored_unsigned(result.int64(row, "min_keep_secs"));
  policy.pressure_trigger_bytes = maintenance::stored_unsigned(result.opt_int64(row, "pressure_trigger_bytes"));
  policy.pressure_target_bytes = maintenance::stored_unsigned(result.opt_int64(row, "pressure_target_bytes"));
  policy.interval_secs = maintenance::stored_unsigned(result.int64(row, "interval_secs"));
  return policy;
}

class PgMaintenance final : public maintenance::MaintenanceService {
 public:
  explicit PgMaintenance(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  void set_retention(const maintenance::RetentionPolicyRow& row) const override {
    // Checked before a connection is taken, so a rejected policy never reaches the database.
    maintenance::check_retention_policy(row);
    const maintenance::RetentionPolicy& p = row.policy;
    auto client = connection("retention pool");
    step("set_retention", [&] {
      // table_name is the conflict key, so a table has at most one policy and a second call
      // replaces every setting. An absent pressure figure overwrites the earlier one too.
      // updated_at comes from the server's clock, not the caller's.
      client->exec(
          "INSERT INTO fenralens.retention_policies (table_name, time_column, min_keep_secs, "
          "pressure_trigger_bytes, pressure_target_bytes, interval_secs, updated_at) VALUES ($1, "
          "$2, $3, $4, $5, $6, now()) ON CONFLICT (table_name) DO UPDATE SET time_column = "
          "EXCLUDED.time_column, min_keep_secs = EXCLUDED.min_keep_secs, pressure_trigger_bytes "
          "= EXCLUDED.pressure_trigger_bytes, pressure_target_bytes = "
          "EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, updated_at = "
          "now()",
          {row.table_name, p.time_column, static_cast<std::int64_t>(p.min_keep_secs),
           maintenance::column_value(p.pressure_trigger_bytes), maintenance::column_value(p.pressure_target_bytes),
           static_cast<std::int64_t>(p.interval_secs)});
    });
  }

  std::optional<maintenance::RetentionPolicy> get_retention(
      std::string_view table_name) const override {
    auto client = connection("retention pool");
    return step("get_retention", [&]() -> std::optional<maintenance::RetentionPolicy> {
      const PgResult result =
          client->exec("SELECT " + std::string(kPolicyColumns) +
                           " FROM fenralens.retention_policies WHERE table_name = $1",
                       {table_name});
      // A table without a policy gives an empty result; only a failed query or an unreadable
      // column throws.
      if (result.rows() == 0) return std::nullopt;
      return policy_at(result, 0);
    });
  }

  std::vector<maintenance::RetentionPolicyRow> list_retention() const override {
    auto client = connection("retention pool");
    return list(*client);
  }

  std::vector<maintenance::RetentionReport> run_retention(base::Instant now) const override {
    // The policies are read in full first, and list_retention's client is gone before the next
    // line asks for one, so the pass does not hold two pooled connections at once. A policy
    // changed after this read has no effect on the running pass.
    const std::vector<maintenance::RetentionPolicyRow> policies = list_retention();
    auto client = connection("retention pool");
    maintenance::RetentionOps ops;
    // Measures the whole current database in bytes, not the table a policy names. Both callbacks
    // capture client by reference, so ops must not outlive this call.
    ops.database_size = [&] {
      return step("pg_database_size", [&] {
        return maintenance::stored_unsigned(
            client->exec("SELECT pg_database_size(current_database())").int64(0, 0));
      });
    };
    // The comparison is strict: a row stamped exactly at the cutoff stays, and so does a row whose
    // time column is NULL. The count returned is what the server reports as deleted.
    ops.delete_older = [&](const std::string& table, const std::string& column,
                           base::Instant cutoff) {
      return step("run_retention DELETE", [&] {
        return maintenance::stored_unsigned(
            client->exec("DELETE FROM " + table + " WHERE " + column + " < $1", {cutoff})
                .affected());
      });
    };
    return maintenance::run_retention_pass(policies, now, ops);
  }

  maintenance::VacuumReport vacuum() const override {
    auto client = connection("vacuum pool");
    // The clock starts once the connection is in hand, so time spent waiting for the pool is not
    // counted.
    const auto start = std::chrono::steady_clock::now();
    // VACUUM cannot run inside a transaction block, so this must stay a lone statement on a
    // connection with no open transaction. With no table named, it covers the tables of the
    // current database that the role may vacuum.
    step("VACUUM ANALYZE", [&] { client->exec_script("VACUUM ANALYZE"); });
    return {"postgres", maintenance::elapsed_ms_since(start)};
  }

  maintenance::ArchiveReport archive_expired(const maintenance::ArchiveWindow& window) const override {
    auto client = connection("archive pool");
    maintenance::ArchiveReport report;
    for (const maintenance::ArchiveModule& module : maintenance::kArchiveModules) {
      // A custom window overrides the default of every module: with 3600 given, each module's
      // statement is bound to 3600.0. Without one, each module uses its own default, which may be
      // absent.
      const std::optional<std::uint64_t> seconds =
          window.custom_seconds ? window.custom_seconds : module.default_seconds;
      // Chosen by the same test as the seconds above, so the statement and its value come from the
      // same source.
      const std::string_view sql =
          window.custom_seconds ? module.postgres_custom : module.postgres_default;
      const std::uint64_t removed = step(module.label, [&] {
        // Without a number of seconds the statement runs with no parameters, so the text for such
        // a module must hold no placeholder.
        const PgResult result = seconds
                                    ? client->exec(sql, {static_cast<double>(*seconds)})
                                    : client->exec(sql);
        return maintenance::stored_unsigned(result.affected());
      });
      // A module that removed nothing still gets an entry of 0. If a later module fails, the
      // exception discards this report, but the deletions of the earlier modules are already
      // committed.
      report.per_module[std::string(module.key)] = removed;
      report.total_removed += removed;
    }
    return report;
  }

 private:
  // The label names the operation that wanted the connection, so a pool failure reads "archive
  // pool: " or similar before the cause.
  PgPool::Client connection(std::string_view label) const {
    try {
      return backend_->client();
    } catch (const StoreError& error) {
      throw MaintenanceError::backend(std::string(label) + ": " + error.what());
    }
  }

  // Ordering by table_name gives run_retention the policies in a repeatable order. The rows are
  // decoded inside step, so one bad column fails the whole list under the label list_retention.
  static std::vector<maintenance::RetentionPolicyRow> list(PgConnection& client) {
    return step("list_retention", [&] {
      const PgResult result =
          client.exec("SELECT table_name, " + std::string(kPolicyColumns) +
                      " FROM fenralens.retention_policies ORDER BY table_name");
      std::vector<maintenance::RetentionPolicyRow> rows;
      for (int row = 0; row < result.rows(); ++row) {
        rows.push_back({result.text(row, "table_name"), policy_at(result, row)});
      }
      return rows;
    });
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// The service is shared as a pointer to const, which is why the operations above are const members
// even though they change the database.
std::shared_ptr<const maintenance::MaintenanceService> make_maintenance_service(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PgMaintenance>(std::move(backend));
}

}  // namespace fenra::store::postgres
