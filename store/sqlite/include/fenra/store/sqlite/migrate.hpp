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

#include "fenra/store/common/migration.hpp"

namespace fenra::store::sqlite {

class Connection;

// The embedded scripts, ascending by version. Defined in the generated source.
std::span<const EmbeddedMigration> embedded_migrations();

struct MigrationSettings {
  // Must be a plain SQL identifier: letters, digits and '_', not starting with a digit.
  std::string history_table = std::string(kDefaultMigrationHistoryTable);
};

// "V<version>__<name>", the version without leading zeros.
std::string migration_display(std::int32_t version, std::string_view name);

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

}  // namespace fenra::store::sqlite
