#pragma once

// The SQLite schema migrations: the scripts built into the library (migrations/README.md says
// how), the history table that records what a database has applied, and the runner that checks
// the one against the other and applies what is pending, one transaction per migration.
//
// A database only moves forward. A recorded migration that differs from the embedded one, or
// that is not embedded at all (a newer release's), refuses the run, as does an embedded one
// older than the newest recorded that was never applied.
//
// Threads: everything here runs on the writer connection, which the caller holds exclusively;
// other connections to the same file are met through SQLite's locks (run_sqlite_migrations).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::store::sqlite {

class Connection;

// One script as the build embeds it (persist/embed.cmake).
struct EmbeddedMigration {
  std::int32_t version;
  std::string_view name;    // without the "V<version>__" prefix
  std::string_view script;  // UTF-8, run as one batch
};

// The embedded scripts, ascending by version. Defined in the generated source.
std::span<const EmbeddedMigration> embedded_migrations();

// The history table of databases this release creates; a deployment whose databases carry
// another name configures that (MigrationSettings).
inline constexpr std::string_view kDefaultMigrationHistoryTable = "fenra_schema_history";

struct MigrationSettings {
  // Must be a plain SQL identifier: letters, digits and '_', not starting with a digit.
  std::string history_table = std::string(kDefaultMigrationHistoryTable);
};

// "V<version>__<name>", the version without leading zeros.
std::string migration_display(std::int32_t version, std::string_view name);

// SipHash-1-3 under the all-zero key of: the name's bytes, 0xFF, the version as four bytes
// little-endian two's complement, the script's bytes, 0xFF. Stored as decimal text.
std::uint64_t migration_checksum(std::int32_t version, std::string_view name,
                                 std::string_view script);

class MigrationError : public base::Error {
 public:
  enum class Kind {
    kInvalidHistoryTable,    // "invalid migration history table name '{name}'"
    kAssertTable,            // "error asserting migrations table"
    kReadApplied,            // "error getting applied migrations"
    kMissingFromFilesystem,  // "migration {recorded} is missing from the filesystem"
    kDivergent,   // "applied migration {recorded} is different than filesystem one {embedded}"
    kNotApplied,  // "found migration on file system {migration} not applied"
    kApply,       // "error applying migration {migration}"
    kRepeated,    // "migration {migration} is repeated, migration versions must be unique"
  };

  MigrationError(Kind kind, std::string message, std::string cause = {})
      : Error(std::move(message)), kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const noexcept { return kind_; }
  // The database error behind kAssertTable, kReadApplied and kApply; empty otherwise.
  const std::string& cause() const noexcept { return cause_; }

 private:
  Kind kind_;
  std::string cause_;
};

// Rewrites the one stale V070 checksum that earlier releases recorded, when the history table
// exists; returns the rows changed (0 or 1). Throws SqliteError.
std::int64_t repair_v070_checksum(Connection& writer, const MigrationSettings& settings = {});

// Brings the schema to the newest of `migrations` (ascending by version) and returns the
// versions applied, in order. Two scripts of one version refuse the run before anything is
// read or written; so does a database without the history table that holds tables of its own
// (kAssertTable, the cause naming the first of them). Logs "no migrations to apply" when this
// run applied nothing, and hands every successful run to write_migration_timing_log with the
// backend word "sqlite". Throws MigrationError.
//
// Other connections, of this process or others, may run it on the same file at the same time:
// each migration's transaction begins IMMEDIATE (waiting for the write lock as long as the
// connection's busy timeout allows) and reads the history again under the lock, so each
// migration is applied once and every run ends on the finished schema. A lock held past the
// wait fails the run with the time waited in the cause.
std::vector<std::int32_t> run_sqlite_migrations(
    Connection& writer, const MigrationSettings& settings = {},
    std::span<const EmbeddedMigration> migrations = embedded_migrations());

// When FENRA_PERSIST_MIGRATION_TIMING_LOG is set, appends one JSON line
//   {"unix_ms":…,"backend":"…","total_wall_us":…,"applied_count":…,"applied_versions":"1,3"}
// to the file it names, "{pid}" replaced by the process id (or ".<pid>" appended when the name
// holds no "{pid}"). Writes are serialised process-wide; every failure to write is ignored.
void write_migration_timing_log(std::string_view backend, std::chrono::microseconds elapsed,
                                std::span<const std::int32_t> applied_versions) noexcept;

}  // namespace fenra::store::sqlite
