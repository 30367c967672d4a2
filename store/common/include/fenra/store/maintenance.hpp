#pragma once

// Retention and maintenance of a relational store: one retention policy per table (the least
// time a row stays, its time column, and optionally a database size at which sweeping starts
// and the size it aims for), the pass that deletes what the policies allow, a vacuum of the
// whole database, and the archive pass that deletes rows four modules no longer need
// ("archive" means deletion; nothing is copied first).
//
// Table and column names go into SQL text unbound, so every one a policy names passes
// check_sql_identifier before it reaches a statement.
//
// Threads: a MaintenanceService is a new handle per call over its backend; every operation
// blocks. SQLite holds the writer lock for a whole pass or vacuum; PostgreSQL holds one pooled
// connection per operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"

namespace fenra::store::maintenance {

// what() is the kind's display text around the message ("backend: {}", "invalid argument: {}",
// "internal: {}"); detail() the message alone.
class MaintenanceError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Backend, InvalidArgument, Internal };
  MaintenanceError(Kind kind, std::string message)
      : base::Error(display(kind) + message), kind_(kind), detail_(std::move(message)) {}
  static MaintenanceError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  static MaintenanceError invalid_argument(std::string m) {
    return {Kind::InvalidArgument, std::move(m)};
  }
  static MaintenanceError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "maintenance_backend", "maintenance_invalid_argument", "maintenance_internal".
  std::string_view code() const noexcept;

 private:
  static std::string display(Kind kind) {
    switch (kind) {
      case Kind::Backend:
        return "backend: ";
      case Kind::InvalidArgument:
        return "invalid argument: ";
      case Kind::Internal:
        break;
    }
    return "internal: ";
  }

  Kind kind_;
  std::string detail_;
};

// One part, or two joined by one dot, each [a-z_][a-z0-9_]*. Throws MaintenanceError
// (invalid argument) "invalid SQL identifier \"{name, escaped}\" (expected snake_case `table`
// or `schema.table`)".
void check_sql_identifier(std::string_view name);

struct RetentionPolicy {
  std::uint64_t min_keep_secs = 0;
  std::string time_column = "ts";
  std::optional<std::uint64_t> pressure_trigger_bytes;
  std::optional<std::uint64_t> pressure_target_bytes;
  std::uint64_t interval_secs = 86400;
  bool operator==(const RetentionPolicy&) const = default;

  // Both sizes present: the sweep runs only while the database is at or above the trigger.
  bool pressure_gated() const noexcept {
    return pressure_trigger_bytes.has_value() && pressure_target_bytes.has_value();
  }
};

struct RetentionPolicyRow {
  std::string table_name;
  RetentionPolicy policy;
  bool operator==(const RetentionPolicyRow&) const = default;
};

// What every store checks before it writes a policy, in this order: table_name, then
// time_column, by check_sql_identifier; then each of min_keep_secs, the two pressure sizes and
// interval_secs must fit the signed 64-bit column (a larger one would read back as 0, turning a
// floor that keeps rows for ever into one that keeps none): invalid argument "{field} must be
// at most 9223372036854775807, got {value}".
void check_retention_policy(const RetentionPolicyRow& row);

struct RetentionReport {
  std::string table_name;
  bool swept = false;  // the DELETE ran (also when it removed nothing)
  std::uint64_t rows_deleted = 0;
  std::uint64_t db_size_bytes = 0;  // measured before the DELETE
  bool exhausted = false;           // gated, swept, and still at or above the target
  bool operator==(const RetentionReport&) const = default;
};

// No seconds: each module's own default cutoff; seconds: one cutoff for all four.
struct ArchiveWindow {
  std::optional<std::uint64_t> custom_seconds;
};

struct ArchiveReport {
  std::map<std::string, std::uint64_t> per_module;
  std::uint64_t total_removed = 0;
};

// The audit-chain prune's answer. The prune removes nothing, so a report is always zero
// entries and no new anchor.
struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;
};

struct VacuumReport {
  std::string dialect;  // "sqlite" or "postgres"
  std::uint32_t elapsed_ms = 0;
};

// The four modules of the archive pass, in the order it runs them, with both dialects'
// statements. The custom forms (and every form but telemetry's default) take the window as
// their one parameter: SQLite a julianday modifier "-{seconds} seconds", PostgreSQL a double
// for make_interval.
struct ArchiveModule {
  std::string_view key;
  std::string_view label;
  std::optional<std::uint64_t> default_seconds;  // none: the default form takes no window
  std::string_view sqlite_default;
  std::string_view sqlite_custom;
  std::string_view postgres_default;
  std::string_view postgres_custom;
};
extern const std::vector<ArchiveModule> kArchiveModules;

// The five policy columns both stores select after table_name, in RetentionPolicy order of
// reading: time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes,
// interval_secs.
inline constexpr std::string_view kPolicyColumns =
    "time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs";
// A stored integer as the policy keeps it: negative reads as 0.
inline std::uint64_t stored_unsigned(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}
inline std::optional<std::uint64_t> stored_unsigned(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return stored_unsigned(*value);
}
// A policy size as the column takes it.
inline std::optional<std::int64_t> column_value(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Whole milliseconds since `start`, 0 if the clock went backwards, the largest u32 when more.
std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// What the retention pass needs of its backend while it holds its connection.
struct RetentionOps {
  std::function<std::uint64_t()> database_size;
  // Runs "DELETE FROM {table} WHERE {column} < cutoff"; answers the rows removed.
  std::function<std::uint64_t(const std::string& table, const std::string& column,
                              base::Instant cutoff)>
      delete_older;
  // true: a policy naming a refused identifier is skipped (SQLite); false: the pass fails with
  // the refusal (PostgreSQL).
  bool skip_refused_identifiers = false;
};

// One pass over `policies` (already in table_name order) at `now`. A floor reaching before
// 0001-01-01 is cut there, so such a policy deletes nothing.
std::vector<RetentionReport> run_retention_pass(const std::vector<RetentionPolicyRow>& policies,
                                                base::Instant now, const RetentionOps& ops);

class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;

  // check_retention_policy, then upserts the policy (updated_at now).
  virtual void set_retention(const RetentionPolicyRow& row) const = 0;
  virtual std::optional<RetentionPolicy> get_retention(std::string_view table_name) const = 0;
  // Every policy, by table_name.
  virtual std::vector<RetentionPolicyRow> list_retention() const = 0;
  // One report per policy (SQLite: none for a policy with a refused name), by table_name.
  virtual std::vector<RetentionReport> run_retention(base::Instant now) const = 0;
  virtual VacuumReport vacuum() const = 0;
  virtual ArchiveReport archive_expired(const ArchiveWindow& window) const = 0;
  // The audit-chain prune of one tenant before `before`: it reads and writes nothing and checks
  // neither argument; the chain stays whole, so there is nothing to remove or re-anchor.
  PruneReport prune_audit_chain(std::string_view /*tenant*/, base::Instant /*before*/) const {
    return {};
  }
};

}  // namespace fenra::store::maintenance
